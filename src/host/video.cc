#include "host/video.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/crypto.h"

namespace host {

namespace {

constexpr size_t kRTPHeader = 12;
// Room kept free for header extensions: ours (playout delay) and the congestion-control
// sequence number the track adds, each padded into one RFC 8285 one-byte-header block.
constexpr size_t kExtensionRoom = 16;
constexpr size_t kMaxPayload = kMTU - kRTPHeader - kExtensionRoom;

constexpr uint8_t kNALTypeFUA = 28;
constexpr uint8_t kNALTypeAUD = 9;
constexpr uint8_t kNALTypeFiller = 12;

constexpr std::chrono::nanoseconds kFrameInterval{33333333};
// The share of the estimate the encoder is given. The estimate counts RTP packets; the rest
// is headroom for what else goes on the wire: IP, UDP and SRTP overhead (about 6 % of a full
// packet), retransmissions, and the bandwidth probes, which under a known capacity add about
// an eighth of it in the second they run. With less headroom those seconds offer the link
// more than it carries. (It was 87 % while the encoder kept an average that came out 2 to 4 %
// under its target; held to its target frame by frame it meets it.)
constexpr double kMediaShare = 0.84;

// The NAL units of an Annex-B byte stream, without their start codes.
std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  size_t n = b.size();
  size_t start = SIZE_MAX;  // first byte of the current NAL unit
  size_t i = 0;
  auto finish = [&](size_t end) {
    if (start == SIZE_MAX) return;
    // Zero bytes before a start code (a 4-byte start code or trailing_zero_8bits) are not
    // part of the NAL unit.
    while (end > start && b[end - 1] == 0) --end;
    if (end > start) out.push_back(b.subspan(start, end - start));
  };
  while (i + 2 < n) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start == SIZE_MAX) {
    // No start code: take the whole buffer as one NAL unit.
    if (n > 0) out.push_back(b);
  } else {
    finish(n);
  }
  return out;
}

// Reads the bits of a NAL unit's payload, emulation prevention bytes (00 00 03) taken out.
// Reading past the end sets failed; the values read then are 0.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> nal) {
    int zeros = 0;
    for (uint8_t b : nal) {
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  uint32_t Bit() {
    if (pos_ >= rbsp_.size() * 8) {
      failed = true;
      return 0;
    }
    uint32_t v = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  // ue(v): Exp-Golomb; longer codes than 32 bits are not valid in a parameter set.
  uint32_t UE() {
    int zeros = 0;
    while (Bit() == 0) {
      if (failed || ++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    return uint32_t((uint64_t(1) << zeros) - 1 + Bits(zeros));
  }
  int32_t SE() {
    uint32_t k = UE();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  void Skip(size_t bits) { pos_ += bits; }
  bool failed = false;

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
};

std::optional<PictureSize> ParseSPS(std::span<const uint8_t> nal) {
  BitReader r(nal.subspan(1));  // past the NAL header
  uint32_t profile = r.Bits(8);
  r.Skip(16);  // constraint flags, level
  r.UE();      // seq_parameter_set_id
  uint32_t chroma = 1;
  bool separatePlanes = false;
  static constexpr uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                               118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) !=
      std::end(kHighProfiles)) {
    chroma = r.UE();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) separatePlanes = r.Bit();
    r.UE();  // bit depths
    r.UE();
    r.Bit();  // qpprime_y_zero_transform_bypass
    if (r.Bit()) {
      for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
        if (!r.Bit()) continue;
        int last = 8, next = 8;
        for (int j = 0; j < (i < 6 ? 16 : 64) && !r.failed; ++j) {
          if (next != 0) next = (last + r.SE() + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  r.UE();  // log2_max_frame_num_minus4
  uint32_t pocType = r.UE();
  if (pocType == 0) {
    r.UE();
  } else if (pocType == 1) {
    r.Bit();
    r.SE();
    r.SE();
    uint32_t cycle = r.UE();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle; ++i) r.SE();
  } else if (pocType != 2) {
    return std::nullopt;
  }
  r.UE();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed_flag
  uint32_t widthMbs = r.UE() + 1;
  uint32_t heightUnits = r.UE() + 1;
  uint32_t frameMbsOnly = r.Bit();
  if (!frameMbsOnly) r.Bit();
  r.Bit();  // direct_8x8_inference_flag
  uint32_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
  if (r.Bit()) {
    cropL = r.UE();
    cropR = r.UE();
    cropT = r.UE();
    cropB = r.UE();
  }
  if (r.failed || widthMbs > 1024 || heightUnits > 1024) return std::nullopt;
  // Cropping counts in chroma samples (4:2:0 two luma samples each way, 4:2:2 two across),
  // and in field pairs for interlaced coding.
  uint32_t unitX = 1, unitY = 2 - frameMbsOnly;
  if (chroma != 0 && !separatePlanes) {
    unitX = chroma == 3 ? 1 : 2;
    unitY *= chroma == 1 ? 2 : 1;
  }
  int64_t w = int64_t(widthMbs) * 16 - int64_t(unitX) * (int64_t(cropL) + cropR);
  int64_t h =
      int64_t(heightUnits) * 16 * (2 - frameMbsOnly) - int64_t(unitY) * (int64_t(cropT) + cropB);
  if (w <= 0 || h <= 0) return std::nullopt;
  return PictureSize{int(w), int(h)};
}

uint32_t RandomU32() {
  auto r = base::RandomBytes(4);
  uint32_t v = 0;
  for (auto c : r) v = (v << 8) | uint8_t(c);
  return v;
}

}  // namespace

int64_t QualityPreset(std::string_view name) {
  if (name == "best") return kQualityBest;
  if (name == "balanced") return kQualityBalanced;
  if (name == "speed") return kQualitySpeed;
  return 0;
}

uint32_t RTPTimestamp(std::chrono::nanoseconds t, uint32_t offset) {
  int64_t ns = t.count();
  int64_t ts = (ns / 1000000000) * int64_t(kVideoClockRate) +
               ((ns % 1000000000) * int64_t(kVideoClockRate)) / 1000000000 + int64_t(offset);
  return uint32_t(uint64_t(ts));
}

Framer::Framer(uint8_t playoutID, std::chrono::milliseconds maxDelay)
    : Framer(playoutID, uint16_t(RandomU32()), RandomU32(), maxDelay) {}

Framer::Framer(uint8_t playoutID, uint16_t seq, uint32_t offset, std::chrono::milliseconds maxDelay)
    : playoutID_(playoutID >= 1 && playoutID <= 14 ? playoutID : 0),
      maxDelay10ms_(uint16_t(std::clamp<int64_t>(maxDelay.count() / 10, 0, 0xFFF))),
      seq_(seq),
      offset_(offset) {}

void Framer::Emit(std::vector<std::vector<uint8_t>>& out, std::span<const uint8_t> p1,
                  std::span<const uint8_t> p2, uint32_t ts, bool marker) {
  std::vector<uint8_t> pkt;
  pkt.reserve(kRTPHeader + 8 + p1.size() + p2.size());
  bool ext = playoutID_ != 0;
  pkt.push_back(uint8_t(0x80 | (ext ? 0x10 : 0)));  // V=2, X when extended
  pkt.push_back(uint8_t(marker ? 0x80 : 0));        // payload type 0: the track sets it
  pkt.push_back(uint8_t(seq_ >> 8));
  pkt.push_back(uint8_t(seq_));
  for (int s = 24; s >= 0; s -= 8) pkt.push_back(uint8_t(ts >> s));
  for (int k = 0; k < 4; ++k) pkt.push_back(0);  // SSRC 0: the track sets it
  if (ext) {
    // One-byte-header block (0xBEDE) of one 32-bit word: the playout-delay element, 12 bits
    // of minimum and 12 of maximum delay in 10 ms. The minimum is 0, so the viewer shows a
    // frame as soon as it is decoded unless the maximum lets it wait for the sound.
    const uint8_t block[] = {0xBE,
                             0xDE,
                             0x00,
                             0x01,
                             uint8_t((playoutID_ << 4) | 2),
                             0,
                             uint8_t(maxDelay10ms_ >> 8),
                             uint8_t(maxDelay10ms_)};
    pkt.insert(pkt.end(), std::begin(block), std::end(block));
  }
  pkt.insert(pkt.end(), p1.begin(), p1.end());
  pkt.insert(pkt.end(), p2.begin(), p2.end());
  ++seq_;
  out.push_back(std::move(pkt));
}

std::vector<std::vector<uint8_t>> Framer::Packets(std::span<const uint8_t> au,
                                                  std::chrono::nanoseconds ts) {
  if (rebase_) {
    rebase_ = false;
    shift_ = last_ - ts + kFrameInterval;
  }
  auto t = ts + shift_;
  last_ = t;
  uint32_t rtpTS = RTPTimestamp(t, offset_);

  std::vector<std::vector<uint8_t>> out;
  if (codec_ == media::Codec::kVP8) {
    PacketsVP8(out, au, rtpTS);
    return out;
  }
  std::vector<std::span<const uint8_t>> nals;
  for (auto nal : SplitNALs(au)) {
    uint8_t type = nal[0] & 0x1F;
    if (type == kNALTypeAUD || type == kNALTypeFiller) continue;
    nals.push_back(nal);
  }
  for (size_t k = 0; k < nals.size(); ++k) {
    auto nal = nals[k];
    bool lastNAL = k + 1 == nals.size();
    if (nal.size() <= kMaxPayload) {
      Emit(out, nal, {}, rtpTS, lastNAL);
      continue;
    }
    // FU-A: the NAL header's F and NRI bits go to the indicator, its type to the FU header.
    uint8_t indicator = uint8_t((nal[0] & 0xE0) | kNALTypeFUA);
    uint8_t type = nal[0] & 0x1F;
    auto rest = nal.subspan(1);
    const size_t chunk = kMaxPayload - 2;
    for (size_t off = 0; off < rest.size(); off += chunk) {
      size_t len = std::min(chunk, rest.size() - off);
      bool first = off == 0, end = off + len == rest.size();
      uint8_t hdr[2] = {indicator, uint8_t((first ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
      Emit(out, hdr, rest.subspan(off, len), rtpTS, lastNAL && end);
    }
  }
  return out;
}

void Framer::PacketsVP8(std::vector<std::vector<uint8_t>>& out, std::span<const uint8_t> frame,
                        uint32_t rtpTS) {
  if (frame.empty()) return;
  // The payload descriptor: X (extensions follow), S on the frame's first packet, partition
  // 0; then I (a picture ID) and the ID itself in its 15-bit form (M set).
  const uint16_t id = pictureID_ & 0x7FFF;
  pictureID_ = uint16_t((pictureID_ + 1) & 0x7FFF);
  const size_t chunk = kMaxPayload - 4;
  for (size_t off = 0; off < frame.size(); off += chunk) {
    size_t len = std::min(chunk, frame.size() - off);
    uint8_t desc[4] = {uint8_t(0x80 | (off == 0 ? 0x10 : 0)), 0x80, uint8_t(0x80 | (id >> 8)),
                       uint8_t(id)};
    Emit(out, desc, frame.subspan(off, len), rtpTS, off + len == frame.size());
  }
}

std::optional<PictureSize> VP8PictureSize(std::span<const uint8_t> f) {
  // A key frame: the 3-byte frame tag (bit 0 clear), the start code 9d 01 2a, then 14 bits
  // each of width and height (two bits of scaling above each).
  if (f.size() < 10 || (f[0] & 0x01) != 0) return std::nullopt;
  if (f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return std::nullopt;
  int w = (f[6] | (f[7] << 8)) & 0x3FFF;
  int h = (f[8] | (f[9] << 8)) & 0x3FFF;
  if (w == 0 || h == 0) return std::nullopt;
  return PictureSize{w, h};
}

std::optional<PictureSize> KeyframePictureSize(media::Codec codec, std::span<const uint8_t> data) {
  return codec == media::Codec::kVP8 ? VP8PictureSize(data) : SPSPictureSize(data);
}

std::optional<PictureSize> SPSPictureSize(std::span<const uint8_t> au) {
  for (auto nal : SplitNALs(au)) {
    if ((nal[0] & 0x1F) == 7) return ParseSPS(nal);
  }
  return std::nullopt;
}

int64_t CapForPicture(int64_t cap, int64_t pixels) {
  if (pixels <= 0 || pixels >= kPresetPixels) return cap;
  double scaled = double(cap) * std::sqrt(double(pixels) / double(kPresetPixels));
  return std::max(int64_t(scaled), kMinVideoBitrate);
}

int64_t BitrateFollower::Want(Quality q, int64_t estimate) {
  int64_t want = q.cap;
  if (q.adaptive) want = std::min(want, int64_t(double(estimate) * kMediaShare));
  want = std::min(want, kMaxVideoBitrate);
  return std::max(want, kMinVideoBitrate);
}

int64_t BitrateFollower::Demand(Quality q) {
  return int64_t(double(std::min(q.cap, kMaxVideoBitrate)) / kMediaShare);
}

int64_t BitrateFollower::Adjust(Quality q, int64_t estimate) {
  int64_t want = Want(q, estimate);
  if (applied_ != 0 && want >= applied_ * 95 / 100 && want <= applied_ * 105 / 100) return 0;
  applied_ = want;
  return want;
}

void FollowBitrate(const base::Context& ctx, const base::Event& stop, const FollowHooks& h) {
  auto log = base::OrDefault(h.log);
  BitrateFollower f(h.applied);
  auto lastChange = std::chrono::steady_clock::now() - kFollowInterval;
  for (;;) {
    int64_t before = f.Applied();
    Quality q = h.quality();
    if (h.demand) h.demand(BitrateFollower::Demand(q));
    int64_t estimate = h.estimate ? h.estimate() : 0;
    // A fall is followed at once: until the encoder produces less, the pacer's queue grows
    // by the difference and ends in skipped frames. A rise waits for the usual interval, so
    // the estimate's small steps up do not reconfigure the encoder each time.
    auto now = std::chrono::steady_clock::now();
    bool falling = before != 0 && BitrateFollower::Want(q, estimate) < before;
    if (falling || now - lastChange >= kFollowInterval) {
      int64_t rate = f.Adjust(q, estimate);
      if (rate != 0) {
        if (before != 0) log->Debug("video bitrate", {{"kbps", (long long)(rate / 1000)}});
        h.setBitrate(int(rate));
        lastChange = now;
      }
      if (h.storeTarget) h.storeTarget(f.Applied());
    }
    if (base::WaitAny({&ctx.Done(), &stop}, base::After(kFollowPoll)) >= 0) return;
  }
}

}  // namespace host
