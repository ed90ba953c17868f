// The H.264 encoder of the capture layer: libx264 set up for real-time streaming
// (Constrained Baseline, no reordering, zero latency, a constant rate factor capped by a
// tight VBV), producing Annex-B access units with SPS/PPS in front of every key frame.
//
// Only the first frame and the frames asked for are key frames (IDR). The picture is
// otherwise refreshed a column of macroblocks at a time (periodic intra refresh): a key frame
// of a busy screen takes several frames' worth of the budget, and on a slow link the viewer
// would see it as a stall every time one went out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/native/video_encoder.h"

namespace media {

class H264Encoder final : public VideoEncoder {
 public:
  // Output: one access unit, Annex-B bytes, IDR flag (a refresh sweep's recovery point is
  // not one: a decoder cannot start there), presentation time in microseconds.

  // Null when the encoder cannot be opened for this size and rate. threads: how many
  // threads (and slices) share a frame; 0: one per core, up to a limit.
  static std::unique_ptr<H264Encoder> Create(int width, int height, int fps, int bitrate,
                                             int threads = 0);
  ~H264Encoder() override;

  int width() const override { return width_; }
  int height() const override { return height_; }

  // Changes the target bitrate (the VBV's peak and buffer) in the running stream.
  bool SetBitrate(int bitrate) override;
  // Last(): the quantizer is the frame's, before the VBV's adjustments by row.

  // Encodes one picture; `out` is called for the access unit it yields (if any). A forceQp
  // above 0 codes the picture at that quantizer instead of the rate factor's, within a VBV
  // of twice the target's (see Loosen): a frame that would overrun it is coarser in the rows
  // that do not fit. The caller paces such frames by what they cost.
  void Encode(const I420& pic, int64_t ptsUs, bool forceKey, const Output& out,
              int forceQp = 0) override;
  const Coded& Last() const override { return last_; }
  // Starts a sweep of intra-coded columns across the picture with the next frame (or after
  // the one under way), so that whatever went wrong in the picture heals without a key frame.
  void Refresh() override;
  void Flush(const Output& out) override;

  static const char* Name();
  const char* Describe() const override { return Name(); }

 private:
  H264Encoder() = default;
  void Emit(void* nals, int n, void* picOut, const Output& out);
  void Loosen(bool on);

  void* x264_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int bitrate_ = 0;
  // The rate factor the last frame was coded at in effect (the VBV's quantizer expressed as
  // one), and after a sharp fall of the target the frames left that are held to a coarser
  // one (see SetBitrate) with the factor they are coded at.
  double lastRateFactor_ = 0;
  int holdFrames_ = 0;
  float holdFactor_ = 0;
  Coded last_;
  std::vector<uint8_t> au_;
};

// Rate-control numbers the encoder is given for a target bitrate in bits per second. The
// VBV peak is the target itself and its buffer holds 100 ms of it, so any stretch of output
// stays within the target plus those 100 ms, and no frame (a key frame included) takes more
// than about 100 ms of budget while the quantizer has room to go up. At least 1 kbit each.
struct RateLimits {
  int avgKbps;
  int vbvMaxKbps;
  int vbvBufferKbit;
};
RateLimits RateLimitsFor(int32_t bitrate);

}  // namespace media
