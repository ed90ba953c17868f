#include "rtc/sdp.h"

#include <charconv>
#include <utility>

#include "base/strings.h"
#include "rtc/rtp.h"

namespace rtc {
namespace {

struct Sections {
  std::vector<std::string_view> session;
  std::vector<std::vector<std::string_view>> media;
};

Sections Split(std::string_view sdp) {
  Sections out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? sdp.npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("m=")) out.media.emplace_back();
    if (out.media.empty())
      out.session.push_back(line);
    else
      out.media.back().push_back(line);
  }
  return out;
}

std::optional<int> ToInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value after "a=<attr>:" or nullopt.
std::optional<std::string_view> Attr(std::string_view line, std::string_view attr) {
  if (!line.starts_with("a=")) return std::nullopt;
  line.remove_prefix(2);
  if (!line.starts_with(attr) || line.size() <= attr.size() || line[attr.size()] != ':')
    return std::nullopt;
  return line.substr(attr.size() + 1);
}

// "key=value;key=value" format parameters.
std::optional<std::string> Param(std::string_view params, std::string_view key) {
  size_t pos = 0;
  while (pos <= params.size()) {
    size_t end = params.find(';', pos);
    std::string_view kv =
        base::TrimSpace(params.substr(pos, end == params.npos ? params.npos : end - pos));
    size_t eq = kv.find('=');
    if (eq != kv.npos && base::TrimSpace(kv.substr(0, eq)) == key)
      return std::string(base::TrimSpace(kv.substr(eq + 1)));
    if (end == params.npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

uint8_t ExtIn(const std::vector<std::string_view>& sec, std::string_view uri) {
  for (auto line : sec) {
    auto v = Attr(line, "extmap");
    if (!v) continue;
    // "<id>[/<direction>] <uri> [attributes]"
    size_t sp = v->find(' ');
    if (sp == v->npos) continue;
    std::string_view idpart = v->substr(0, sp);
    idpart = idpart.substr(0, idpart.find('/'));
    std::string_view rest = v->substr(sp + 1);
    rest = rest.substr(0, rest.find(' '));
    if (rest != uri) continue;
    auto id = ToInt(idpart);
    if (id && *id >= 1 && *id <= 14) return uint8_t(*id);
    return 0;
  }
  return 0;
}

std::optional<std::string> MidIn(const std::vector<std::string_view>& sec) {
  for (auto line : sec)
    if (auto v = Attr(line, "mid")) return std::string(*v);
  return std::nullopt;
}

// The section's payload types with their encodings ("opus/48000/2", "h264/90000"), lower case.
std::vector<std::pair<int, std::string>> RtpmapsIn(const std::vector<std::string_view>& sec) {
  std::vector<std::pair<int, std::string>> out;
  for (auto line : sec) {
    auto v = Attr(line, "rtpmap");
    if (!v) continue;
    size_t sp = v->find(' ');
    if (sp == v->npos) continue;
    if (auto pt = ToInt(v->substr(0, sp))) out.emplace_back(*pt, base::ToLower(v->substr(sp + 1)));
  }
  return out;
}

}  // namespace

int FindSection(std::string_view sdp, std::string_view media) {
  Sections s = Split(sdp);
  std::string prefix = "m=" + std::string(media) + " ";
  for (size_t i = 0; i < s.media.size(); i++)
    if (s.media[i][0].starts_with(prefix)) return int(i);
  return -1;
}

std::string Direction(std::string_view sdp, int mline) {
  Sections s = Split(sdp);
  if (mline < 0 || size_t(mline) >= s.media.size()) return "";
  const auto& sec = s.media[mline];
  // "m=<media> <port> ...": a zero port rejects the section.
  std::string_view m = sec[0];
  size_t sp = m.find(' ');
  if (sp != m.npos && m.substr(sp + 1).starts_with("0 ")) return "inactive";
  for (auto line : sec)
    for (std::string_view d : {"sendrecv", "sendonly", "recvonly", "inactive"})
      if (line == "a=" + std::string(d)) return std::string(d);
  return "sendrecv";
}

std::optional<AudioOffer> ParseAudioOffer(std::string_view sdp) {
  Sections s = Split(sdp);
  for (size_t i = 0; i < s.media.size(); i++) {
    const auto& sec = s.media[i];
    if (!sec[0].starts_with("m=audio ")) continue;
    AudioOffer out;
    out.mline = int(i);
    out.mid = MidIn(sec).value_or("");
    for (const auto& [pt, codec] : RtpmapsIn(sec)) {
      if (codec == "opus/48000/2") {
        out.payload_type = pt;
        break;
      }
    }
    if (out.payload_type < 0) return std::nullopt;
    out.transport_cc_id = ExtIn(sec, kTransportCCURI);
    return out;
  }
  return std::nullopt;
}

std::string_view ToString(VideoCodec c) {
  return c == VideoCodec::kVP8 ? "VP8" : "H264";
}

namespace {
// How well a decoder of this H.264 profile-level-id takes our Constrained Baseline stream,
// whatever its level: 0 does not, 1 High, 2 Main, 3 Baseline, 4 Constrained Baseline.
int BaselineFit(std::string_view plid) {
  if (plid.size() != 6) return 0;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(plid.data(), plid.data() + 6, v, 16);
  if (ec != std::errc() || p != plid.data() + 6) return 0;
  unsigned profile = v >> 16, constraints = (v >> 8) & 0xFF;
  if (profile == 0x42) return (constraints & 0x40) ? 4 : 3;  // constraint_set1: constrained
  if (profile == 0x4D) return 2;
  if (profile == 0x64) return 1;
  return 0;
}
}  // namespace

bool ChooseVideoCodec(const std::vector<OfferedFormat>& formats, VideoOffer& out) {
  std::vector<std::pair<int, std::string>> h264;  // (pt, lower-case profile-level-id)
  for (const auto& f : formats) {
    if (!f.encoding.starts_with("h264/")) continue;
    if (Param(f.fmtp, "packetization-mode") != "1") continue;
    auto plid = Param(f.fmtp, "profile-level-id");
    if (plid) h264.emplace_back(f.payload_type, base::ToLower(*plid));
  }
  auto take = [&](int pt, std::string plid) {
    out.codec = VideoCodec::kH264;
    out.payload_type = pt;
    out.profile_level_id = std::move(plid);
    return true;
  };
  for (auto profile : kH264Profiles)
    for (const auto& [pt, plid] : h264)
      if (plid == profile) return take(pt, plid);
  for (int fit = 4; fit >= 1; fit--)
    for (const auto& [pt, plid] : h264)
      if (BaselineFit(plid) == fit) return take(pt, plid);
  for (const auto& f : formats) {
    if (f.encoding == "vp8/90000") {
      out.codec = VideoCodec::kVP8;
      out.payload_type = f.payload_type;
      out.profile_level_id.clear();
      return true;
    }
  }
  return false;
}

base::Result<VideoOffer> ParseVideoOffer(std::string_view sdp) {
  Sections s = Split(sdp);
  for (size_t i = 0; i < s.media.size(); i++) {
    const auto& sec = s.media[i];
    if (!sec[0].starts_with("m=video ")) continue;
    std::vector<OfferedFormat> formats;
    for (const auto& [pt, codec] : RtpmapsIn(sec)) {
      OfferedFormat f{pt, codec, ""};
      std::string prefix = std::to_string(pt) + " ";
      for (auto line : sec)
        if (auto v = Attr(line, "fmtp"); v && v->starts_with(prefix)) {
          f.fmtp = std::string(v->substr(prefix.size()));
          break;
        }
      formats.push_back(std::move(f));
    }
    VideoOffer out;
    out.mline = int(i);
    out.mid = MidIn(sec).value_or("");
    if (!ChooseVideoCodec(formats, out))
      return base::Error::New(
          "rtc: offer has no video codec we can send (H.264 packetization-mode=1 or VP8)");
    out.transport_cc_id = ExtIn(sec, kTransportCCURI);
    out.playout_delay_id = ExtIn(sec, kPlayoutDelayURI);
    return out;
  }
  return base::Error::New("rtc: offer has no video section");
}

std::vector<std::string> SectionMids(std::string_view sdp) {
  std::vector<std::string> out;
  for (const auto& sec : Split(sdp).media) out.push_back(MidIn(sec).value_or(""));
  return out;
}

uint8_t ExtensionID(std::string_view sdp, int mline, std::string_view uri) {
  Sections s = Split(sdp);
  if (mline < 0 || size_t(mline) >= s.media.size()) return 0;
  return ExtIn(s.media[mline], uri);
}

std::optional<SectionFormats> MediaFormats(std::string_view sdp, int mline) {
  Sections s = Split(sdp);
  if (mline < 0 || size_t(mline) >= s.media.size()) return std::nullopt;
  const auto& sec = s.media[mline];
  SectionFormats f;
  // m=<media> <port> <proto> <fmt> ...
  std::string_view m = sec[0].substr(2);
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < m.size()) {
    size_t sp = m.find(' ', pos);
    if (sp == m.npos) sp = m.size();
    if (sp > pos) words.push_back(m.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (words.empty()) return std::nullopt;
  f.media = std::string(words[0]);
  for (size_t i = 3; i < words.size(); i++)
    if (auto pt = ToInt(words[i])) f.payload_types.push_back(*pt);
  for (auto line : sec) {
    auto v = Attr(line, "rtpmap");
    if (!v) continue;
    size_t sp = v->find(' ');
    if (sp == v->npos) continue;
    if (auto pt = ToInt(v->substr(0, sp)))
      f.rtpmap.emplace_back(*pt, std::string(v->substr(sp + 1)));
  }
  return f;
}

std::optional<std::string> IceUfrag(std::string_view sdp, int mline) {
  Sections s = Split(sdp);
  if (mline >= 0 && size_t(mline) < s.media.size())
    for (auto line : s.media[mline])
      if (auto v = Attr(line, "ice-ufrag")) return std::string(*v);
  for (auto line : s.session)
    if (auto v = Attr(line, "ice-ufrag")) return std::string(*v);
  return std::nullopt;
}

}  // namespace rtc
