// One capture object's encoding, apart from where its pictures come from: the H.264 or VP8
// encoder (opened again when the picture size changes), the key-frame policy and the frame
// dropper in front of it. It runs on the capture queue and takes the time from its caller,
// so it can also be driven with synthetic time.
#pragma once

#include <cstdint>
#include <memory>

#include "media/native/encoder_vp8.h"
#include "media/native/encoder_x264.h"
#include "media/native/frame_dropper.h"
#include "media/native/refiner.h"

namespace media {

class StreamEncoder {
 public:
  // Longest time between refreshes of the whole picture (a key frame or a sweep of intra
  // columns), also on a screen that seldom changes.
  static constexpr int64_t kMaxRefreshIntervalUs = 10 * 1000000;

  // The dropper lets the encoder run this much over its target before it skips a frame:
  // held at its peak on a busy screen, x264's VBV comes out a percent or two over it, and a
  // dropper at the exact target then skipped a frame every second or two once its bucket had
  // filled, where the encoder was in fact holding the rate.
  static constexpr int kDropperTolerancePercent = 4;

  // threads: as H264Encoder::Create's (0: by the machine).
  StreamEncoder(int fps, int bitrate, int threads = 0, Codec codec = Codec::kH264)
      : fps_(fps),
        bitrate_(bitrate),
        threads_(threads),
        codec_(codec),
        dropper_(DropperRate(bitrate)),
        refiner_(fps) {
    refiner_.SetStepBudget(StepBudget());
  }

  // Whether the frame due at nowUs is skipped, capture included: the encoder's recent
  // output is over its budget. A wanted key frame is never skipped.
  bool Skip(int64_t nowUs) { return !forceKey_ && dropper_.Drop(nowUs); }
  // When Skip stops skipping (0: not skipping), for a capture thread that may not touch
  // the encoder: a wanted key frame is never skipped.
  int64_t SkipUntil() const { return forceKey_ ? 0 : dropper_.ClearAt(); }
  // The next frame encoded is a key frame.
  void RequestKeyframe() { forceKey_ = true; }
  // A new average bitrate for the running stream (no new key frame). Non-positive: ignored.
  void SetBitrate(int bitrate);
  // Encodes pic, captured at nowUs (microseconds, monotonic; the frame's timestamp, made
  // strictly increasing). `out` is called for the access unit. False when no encoder can be
  // opened for the picture's size.
  bool Encode(const I420& pic, int64_t nowUs, const VideoEncoder::Output& out);
  // When the last picture encoded is due to be encoded again to refine it (see Refiner), or
  // -1 when it needs no more. A step waits until what was sent before it has drained from
  // the budget down to one frame interval's worth, so that a change that comes meanwhile
  // goes out behind at most that much refinement.
  int64_t RefineDueAt() const;
  // Encodes pic, the picture last encoded and still on the screen, once more as the next
  // refinement step, at nowUs. False (nothing encoded) when no step is wanted or pic is not
  // the size the encoder codes.
  bool Refine(const I420& pic, int64_t nowUs, const VideoEncoder::Output& out);
  const Refiner& refiner() const { return refiner_; }
  // Drains the encoder and closes it.
  void Close(const VideoEncoder::Output& out);
  Codec codec() const { return codec_; }
  // The encoder as people read it.
  const char* EncoderName() const {
    return codec_ == Codec::kVP8 ? VP8Encoder::Name() : H264Encoder::Name();
  }

 private:
  bool Code(const I420& pic, int64_t nowUs, int forceQp, const VideoEncoder::Output& out);
  std::unique_ptr<VideoEncoder> Open(int width, int height) const;
  // A frame interval's worth of the target, in bytes.
  size_t StepBudget() const {
    return size_t(bitrate_ > 0 ? bitrate_ : 0) / 8 / size_t(fps_ > 0 ? fps_ : 30);
  }
  static int DropperRate(int bitrate) {
    return int(int64_t(bitrate) * (100 + kDropperTolerancePercent) / 100);
  }

  const int fps_;
  int bitrate_;
  const int threads_;
  const Codec codec_;
  FrameDropper dropper_;
  Refiner refiner_;
  std::unique_ptr<VideoEncoder> enc_;
  bool forceKey_ = false;
  int64_t lastPTS_ = -1;
  int64_t lastRefreshPTS_ = -1;
};

}  // namespace media
