// One capture object's encoding, apart from where its pictures come from: the H.264 or VP8
// encoder (opened again when the picture size or its colour sampling changes), the
// key-frame policy, the choice between 4:2:0 and 4:4:4 and the frame dropper in front of it. It
// runs on the capture queue and takes the time from its caller, so it can also be driven with
// synthetic time.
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
  // How long a still screen goes without a frame (see KeepAlive).
  static constexpr int64_t kKeepAliveUs = 2 * 1000000;

  // The dropper lets the encoder run this much over its target before it skips a frame:
  // held at its peak on a busy screen, x264's VBV comes out a percent or two over it, and a
  // dropper at the exact target then skipped a frame every second or two once its bucket had
  // filled, where the encoder was in fact holding the rate.
  static constexpr int kDropperTolerancePercent = 4;

  // Full colour (4:4:4), for a viewer that decodes it (see SetFullColour). Each switch
  // between 4:2:0 and 4:4:4 starts a new stream with a key frame of the whole screen, which a
  // slow link pays for with seconds of a coarse picture: on a 1920 x 1080 page of coloured
  // text at 2 Mbit/s, switching to refine a still screen in 4:4:4 left it at 28 dB in luma
  // after 2 s where 4:2:0 refinement reached 41. From 5 Mbit/s on 4:4:4 was ahead both
  // moving and still (51 and 54 dB against 42 and 42). So the stream switches to 4:4:4 (for
  // a change or for refinement) only from this target on; once in it, it stays, refinement
  // included, until the screen has changed for kFullColourMotionUs in a row (changes more
  // than kChangeGapUs apart, such as typing, are not motion) under kFullColourLeave of it.
  static constexpr int kFullColourRate = 4000000;
  static constexpr int64_t kFullColourMotionUs = 1000000;
  static constexpr int64_t kChangeGapUs = 250000;
  static constexpr double kFullColourLeave = 0.8;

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
  // Whether the viewer decodes 4:4:4 pictures. Off (the default), everything is coded in
  // 4:2:0. On, pictures handed in 4:4:4 are coded in either sampling as above; 4:2:0 ones
  // always in 4:2:0.
  void SetFullColour(bool on) { fullColour_ = on; }
  // The sampling the last frame was coded in.
  Chroma Coding() const { return enc_ ? enc_->chroma() : Chroma::k420; }
  // Encodes pic, captured at nowUs (microseconds, monotonic; the frame's timestamp, made
  // strictly increasing). `out` is called for the access unit. False when no encoder can be
  // opened for the picture's size.
  bool Encode(const YUV& pic, int64_t nowUs, const VideoEncoder::Output& out);
  // When the last picture encoded is due to be encoded again to refine it (see Refiner), or
  // -1 when it needs no more. A step waits until what was sent before it has drained from
  // the budget down to one frame interval's worth, so that a change that comes meanwhile
  // goes out behind at most that much refinement.
  int64_t RefineDueAt() const;
  // Encodes pic, the picture last encoded and still on the screen, once more as the next
  // refinement step, at nowUs. False (nothing encoded) when no step is wanted or pic is not
  // the size the encoder codes.
  bool Refine(const YUV& pic, int64_t nowUs, const VideoEncoder::Output& out);
  const Refiner& refiner() const { return refiner_; }
  // When the picture last encoded is due to be sent again unchanged (see KeepAlive); -1
  // before the first.
  int64_t KeepAliveDueAt() const { return enc_ ? lastCodedUs_ + kKeepAliveUs : -1; }
  // Encodes pic, the picture last encoded and still on the screen, once more at the stream's
  // rate, when nothing was sent for kKeepAliveUs: a frame of unchanged blocks of some hundred
  // bytes. A viewer that goes on receiving packets (the padding of bandwidth probes) but
  // gets no picture for a while takes the stream for broken and asks for a key frame
  // (Chromium after 3 s), which on a still screen would start refinement over every few
  // seconds. False (nothing encoded) when not due or pic is not the size the encoder codes.
  bool KeepAlive(const YUV& pic, int64_t nowUs, const VideoEncoder::Output& out);
  // The earlier of the two: when the capture loop next has a still picture to encode.
  int64_t StillDueAt() const {
    int64_t r = RefineDueAt();
    return r >= 0 ? r : KeepAliveDueAt();
  }
  // Drains the encoder and closes it.
  void Close(const VideoEncoder::Output& out);
  Codec codec() const { return codec_; }
  // The encoder as people read it.
  const char* EncoderName() const {
    return codec_ == Codec::kVP8 ? VP8Encoder::Name() : H264Encoder::Name();
  }

 private:
  bool Code(const YUV& pic, int64_t nowUs, int forceQp, const VideoEncoder::Output& out,
            bool mayRefresh = true);
  // The sampling for the next frame of pic: a change, or a refinement step.
  Chroma ChromaFor(const YUV& pic, bool refining) const;
  // Opens an encoder for pic's size in sampling c unless the one open fits; a new one
  // starts with a key frame. False when none can be opened.
  bool Open(const YUV& pic, Chroma c);
  // pic in sampling c (converted into scratch_ when it differs).
  const YUV& In(const YUV& pic, Chroma c);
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
  bool fullColour_ = false;
  // When the screen's present run of changes started, and its last change.
  int64_t motionSinceUs_ = -1;
  int64_t lastChangeUs_ = -1;
  YUV scratch_;
  int64_t lastPTS_ = -1;
  int64_t lastCodedUs_ = 0;  // when the last frame was coded
  int64_t lastRefreshPTS_ = -1;
};

}  // namespace media
