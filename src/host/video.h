// The video side of a host session: turning encoded access units into RTP packets and
// keeping the encoder's bitrate on the congestion controller's estimate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "media/codec.h"

namespace host {

// Largest RTP packet we produce, header extensions included.
inline constexpr size_t kMTU = 1200;
inline constexpr uint32_t kVideoClockRate = 90000;

// Bitrate caps of the quality presets, in bits per second.
inline constexpr int64_t kQualityBest = 10000000;
inline constexpr int64_t kQualityBalanced = 5000000;
inline constexpr int64_t kQualitySpeed = 2500000;
// The cap for a preset name ("best", "balanced", "speed"), 0 for an unknown name.
int64_t QualityPreset(std::string_view name);

inline constexpr int64_t kMinVideoBitrate = 250000;
inline constexpr int64_t kMaxVideoBitrate = 10000000;

// The viewer's quality choice. cap == 0: nothing chosen yet, the default applies.
struct Quality {
  int64_t cap = 0;
  bool adaptive = false;
};
inline constexpr Quality kDefaultQuality{kQualityBalanced, true};

// The presets' caps are for a 1920 x 1080 picture. While the rate follows the estimate, a
// smaller one gets the cap times the square root of its share of that area (1280 x 720: two
// thirds), never more than the preset:
// beyond that, screen content gains little that can be seen, while every frame grows, and a
// frame's size is what the picture waits for when the link suddenly narrows (a 5 Mbit/s
// frame takes about 85 ms of a 2 Mbit/s link, a 3.3 Mbit/s one under 60 ms).
inline constexpr int64_t kPresetPixels = 1920 * 1080;
// The cap for a picture of `pixels` (0 = not known yet: the preset's).
int64_t CapForPicture(int64_t cap, int64_t pixels);

// The picture size the sequence parameter set of an H.264 access unit (Annex-B) announces,
// in whole macroblocks less the cropping; nothing when it carries none (only key frames do)
// or it cannot be read.
struct PictureSize {
  int width = 0;
  int height = 0;
};
std::optional<PictureSize> SPSPictureSize(std::span<const uint8_t> au);
// The picture size a VP8 key frame's header announces; nothing for another frame.
std::optional<PictureSize> VP8PictureSize(std::span<const uint8_t> frame);
// Either, by codec.
std::optional<PictureSize> KeyframePictureSize(media::Codec codec, std::span<const uint8_t> data);

// Turns H.264 access units (Annex-B) into RTP packets, RFC 6184 packetization mode 1
// (single NAL unit packets and FU-A fragments), or VP8 frames into RFC 7741 packets (a
// payload descriptor with a 15-bit picture ID in each). Payload type and SSRC are left 0: the
// track writes the negotiated ones. One framer lives for a whole stream, across source
// changes, so the viewer sees one continuous sequence and timestamp line.
class Framer {
 public:
  // playoutID: negotiated one-byte header-extension ID of the playout-delay extension
  // (1..14); 0 = not negotiated, packets carry no extension. maxDelay: the most the viewer
  // may hold a frame back (whole 10 ms, at most 40950 ms); the least is always 0.
  explicit Framer(uint8_t playoutID, std::chrono::milliseconds maxDelay = {});
  // For tests: fixed initial sequence number and timestamp offset.
  Framer(uint8_t playoutID, uint16_t seq, uint32_t offset, std::chrono::milliseconds maxDelay = {});

  // The packets of one access unit (or VP8 frame), stamped from the source timestamp `ts`.
  std::vector<std::vector<uint8_t>> Packets(std::span<const uint8_t> au,
                                            std::chrono::nanoseconds ts);

  // What the frames given to Packets are (H.264 until set).
  void SetCodec(media::Codec c) { codec_ = c; }

  // The next frame comes from a new source whose clock has nothing to do with the old
  // one: stamp it one frame interval after the last frame.
  void Rebase() { rebase_ = true; }

  uint32_t Offset() const { return offset_; }

 private:
  void Emit(std::vector<std::vector<uint8_t>>& out, std::span<const uint8_t> payload1,
            std::span<const uint8_t> payload2, uint32_t rtpTS, bool marker);
  void PacketsVP8(std::vector<std::vector<uint8_t>>& out, std::span<const uint8_t> frame,
                  uint32_t rtpTS);

  uint8_t playoutID_;
  uint16_t maxDelay10ms_ = 0;
  uint16_t seq_;
  uint32_t offset_;
  std::chrono::nanoseconds shift_{0};
  std::chrono::nanoseconds last_{0};
  bool rebase_ = false;
  media::Codec codec_ = media::Codec::kH264;
  uint16_t pictureID_ = 0;  // VP8: 15 bits, one per frame
};

// The RTP timestamp (90 kHz) of a source time plus the framer's offset, wrapped to 32 bits.
uint32_t RTPTimestamp(std::chrono::nanoseconds t, uint32_t offset);

// One step of the bitrate follower: what the encoder should be set to for the viewer's
// quality and the estimator's target, keeping the encoder untouched for changes within
// ±5 % of what it runs at.
class BitrateFollower {
 public:
  // applied: what the encoder already runs at (0 = nothing yet).
  explicit BitrateFollower(int64_t applied = 0) : applied_(applied) {}
  // What the encoder should run at: 84 % of the estimate when following it, within the
  // quality's cap and the video bounds.
  static int64_t Want(Quality q, int64_t estimate);
  // The estimate at which Want reaches the quality's cap.
  static int64_t Demand(Quality q);
  // The rate to give the encoder now, or 0 to leave it as it is.
  int64_t Adjust(Quality q, int64_t estimate);
  int64_t Applied() const { return applied_; }

 private:
  int64_t applied_ = 0;
};

struct FollowHooks {
  int64_t applied = 0;                       // what the encoder already runs at (0 = nothing)
  std::function<Quality()> quality;          // the viewer's quality (default applied)
  std::function<int64_t()> estimate;         // the estimator's target, bit/s
  std::function<void(int64_t)> demand;       // the most estimate the encoder can use, bit/s
  std::function<void(int)> setBitrate;       // reconfigures the encoder
  std::function<void(int64_t)> storeTarget;  // remembers the applied rate
  base::LoggerPtr log;
};

inline constexpr std::chrono::milliseconds kFollowInterval{250};
inline constexpr std::chrono::milliseconds kFollowPoll{50};

// Keeps the encoder's bitrate at 84 % of the estimate (within the quality's cap) until ctx
// ends or stop is set: a fall (beyond the ±5 % band) within 50 ms, a rise at most every
// 250 ms. An encoder opened at the rate it should run at is left alone until the estimate or
// the quality moves.
void FollowBitrate(const base::Context& ctx, const base::Event& stop, const FollowHooks& h);

}  // namespace host
