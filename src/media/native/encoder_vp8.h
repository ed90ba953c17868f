// The VP8 encoder of the capture layer, for viewers whose browser has no H.264 (Firefox
// without its OpenH264 plug-in): GStreamer's vp8enc (libvpx) set up for real-time streaming
// (realtime deadline, no lag, error resilient, constant bitrate over a short buffer), driven
// one picture at a time like the H.264 encoder and producing one VP8 frame per picture.
//
// The key-frame rules are the H.264 encoder's: only the first frame and the frames asked for
// are key frames; there are no periodic ones. VP8 has no intra-refresh sweep, so Refresh
// does nothing: a viewer whose picture broke asks for a key frame.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "media/native/video_encoder.h"

typedef struct _GstElement GstElement;

namespace media {

class VP8Encoder final : public VideoEncoder {
 public:
  // Null when the encoder cannot be opened for this size and rate (or GStreamer's vp8enc is
  // missing). threads: how many threads share a frame; 0: by the machine, up to a limit.
  static std::unique_ptr<VP8Encoder> Create(int width, int height, int fps, int bitrate,
                                            int threads = 0);
  ~VP8Encoder() override;

  int width() const override { return width_; }
  int height() const override { return height_; }
  bool SetBitrate(int bitrate) override;
  // Last(): the quantizer is the one asked for (forceQp), else the rate control's ceiling,
  // and the PSNR is not measured (-1), so still refinement steps down to its floor and ends
  // a few steps there (see Refiner::kUnmeasuredFloorSteps).
  void Encode(const I420& pic, int64_t ptsUs, bool forceKey, const Output& out,
              int forceQp = 0) override;
  const Coded& Last() const override { return last_; }
  void Refresh() override {}
  void Flush(const Output& out) override;
  const char* Describe() const override { return Name(); }
  static const char* Name();

  // libvpx's quantizer (0..63) for one on H.264's scale (0..51).
  static int QuantizerFor(int h264Qp);

 private:
  VP8Encoder() = default;
  bool Pull(const Output& out, int64_t ptsUs);
  void SetQuantizers(int lo, int hi);

  GstElement* pipe_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* enc_ = nullptr;
  GstElement* sink_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int fps_ = 30;
  uint64_t frames_ = 0;  // pictures pushed: the encoder's clock counts frame intervals
  bool failed_ = false;  // the pipeline stopped with an error
  Coded last_;
};

}  // namespace media
