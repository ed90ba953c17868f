// Holds the encoder to its target where its rate control cannot: on a busy screen at a low
// target even the highest quantizer produces more than the target, and the capture layer
// then skips frames (before capturing them) rather than send more than the link was said to
// carry. Lowering the frame rate keeps the picture at full size and readable; scaling it
// down would not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

// A leaky bucket that every encoded frame fills with its size and that drains at the target
// rate. While it holds more than kAllowanceMs of the target, the next frame is skipped. The
// allowance is above the encoder's own buffer (RateLimitsFor), so a frame is only skipped
// once the encoder has gone past what its rate control allows. Not thread-safe: it lives on
// the capture queue.
class FrameDropper {
 public:
  static constexpr int64_t kAllowanceMs = 150;

  // bitrate in bits per second; a non-positive rate never drops.
  explicit FrameDropper(int bitrate) : rate_(bitrate > 0 ? bitrate : 0) {}

  // A new target. A higher one drains what is in the bucket faster; a lower one keeps the
  // same time's worth of it. Non-positive rates are ignored.
  void SetBitrate(int bitrate);
  // Whether the frame due at nowUs (microseconds, monotonic) is to be skipped.
  bool Drop(int64_t nowUs);
  // A frame of `bytes` was encoded at nowUs.
  void Encoded(size_t bytes, int64_t nowUs);
  // The first time (microseconds) at which Drop would say no: the bucket has drained down
  // to the allowance by then. Lets a thread other than the encoder's decide without the
  // bucket.
  int64_t ClearAt() const { return BelowAt(rate_ * kAllowanceMs / 1000); }
  // The first time (microseconds) at which the bucket holds no more than `bits`; 0 when it
  // already does.
  int64_t BelowAt(int64_t bits) const;
  int64_t Rate() const { return rate_; }
  // Bits in the bucket after the last call.
  int64_t LevelBits() const { return level_; }

 private:
  void Leak(int64_t nowUs);

  int64_t rate_;
  int64_t level_ = 0;
  int64_t lastUs_ = -1;
};

}  // namespace media
