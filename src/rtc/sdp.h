// The little SDP reading the connection needs: which H.264 variant and header-extension IDs
// a browser's offer carries, and the mids and formats of each media section.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rtc {

// The video codecs the host can send.
enum class VideoCodec { kH264, kVP8 };
// "H264", "VP8" (the RTP encoding names).
std::string_view ToString(VideoCodec c);

// H.264 profile-level-ids we can send, best first (all with packetization-mode=1).
inline constexpr std::array<std::string_view, 4> kH264Profiles = {"42001f", "42e01f", "4d001f",
                                                                  "64001f"};

struct VideoOffer {
  int mline = -1;                        // index of the video media section
  std::string mid;                       // its a=mid
  VideoCodec codec = VideoCodec::kH264;  // what we send
  int payload_type = -1;                 // the chosen payload type
  std::string profile_level_id;  // H.264 only: as listed in kH264Profiles, or the offer's own
  uint8_t transport_cc_id = 0;   // extmap ID of transport-wide-cc, 0 = not offered
  uint8_t playout_delay_id = 0;  // extmap ID of playout-delay, 0 = not offered
};

// The first video section of an offer and the codec we send in it (see ChooseVideoCodec).
// "rtc: ..." errors when there is no video section or nothing in it we can send.
base::Result<VideoOffer> ParseVideoOffer(std::string_view sdp);

// One payload type of a video section: its encoding ("h264/90000", lower case) and fmtp.
struct OfferedFormat {
  int payload_type = -1;
  std::string encoding;
  std::string fmtp;
};

// Picks what we send from a video section's formats, in the offer's order. H.264 with
// packetization-mode=1 first: a profile-level-id of kH264Profiles in that list's order, else
// any offered level of a profile whose decoders take our Constrained Baseline stream
// (Constrained Baseline 42e0xx / 42c0xx first, then Baseline, Main, High), answered with the
// offer's own profile-level-id. Without such H.264 (a browser without an H.264 codec), VP8.
// Fills codec, payload_type and profile_level_id; false when nothing fits.
bool ChooseVideoCodec(const std::vector<OfferedFormat>& formats, VideoOffer& out);

struct AudioOffer {
  int mline = -1;               // index of the audio media section
  std::string mid;              // its a=mid
  int payload_type = -1;        // the Opus payload type (opus/48000/2)
  uint8_t transport_cc_id = 0;  // extmap ID of transport-wide-cc, 0 = not offered
};

// The first audio section of an offer and its Opus payload type; nullopt when the offer has
// no audio section or that section offers no Opus.
std::optional<AudioOffer> ParseAudioOffer(std::string_view sdp);

// The index of the first media section of kind `media` ("audio", "video"), -1 when none.
int FindSection(std::string_view sdp, std::string_view media);

// The direction attribute of section `mline` ("sendrecv" when none is given, "" when the
// section does not exist; a port of 0 reads as "inactive").
std::string Direction(std::string_view sdp, int mline);

// The a=mid of every media section, in order ("" when a section has none).
std::vector<std::string> SectionMids(std::string_view sdp);

// The extmap ID (1..14) of `uri` in media section `mline`, 0 when absent or out of range.
uint8_t ExtensionID(std::string_view sdp, int mline, std::string_view uri);

// Payload types listed on the m= line of section `mline`, and its rtpmap encoding names.
struct SectionFormats {
  std::string media;  // "video", "application", ...
  std::vector<int> payload_types;
  std::vector<std::pair<int, std::string>> rtpmap;  // (pt, "H264/90000")
};
std::optional<SectionFormats> MediaFormats(std::string_view sdp, int mline);

// a=ice-ufrag of section `mline` (or of the session level).
std::optional<std::string> IceUfrag(std::string_view sdp, int mline);

}  // namespace rtc
