#include "media/native/frame_dropper.h"

#include <algorithm>

namespace media {

void FrameDropper::SetBitrate(int bitrate) {
  if (bitrate <= 0) return;
  // What the bucket holds is how far the encoder ran ahead of its target, and the pacer put
  // that on the path at the old rate, ahead of the target when the path allowed. So a lower
  // target keeps the same time's worth, not the same bits: held as bits, a fall to a fifth
  // would skip five times as long (half a second of no new picture after a link shrinks,
  // while what is on the path still arrives at its own pace).
  if (rate_ > 0 && bitrate < rate_) level_ = int64_t(double(level_) * bitrate / double(rate_));
  rate_ = bitrate;
}

void FrameDropper::Leak(int64_t nowUs) {
  if (lastUs_ >= 0 && nowUs > lastUs_) {
    // Past a quarter of an hour the bucket is empty anyway; the bound keeps the product
    // within 64 bits.
    int64_t dt = std::min<int64_t>(nowUs - lastUs_, int64_t(900) * 1000000);
    level_ -= rate_ * dt / 1000000;
    if (level_ < 0) level_ = 0;
  }
  // A clock that went back neither fills nor drains the bucket.
  if (nowUs > lastUs_) lastUs_ = nowUs;
}

bool FrameDropper::Drop(int64_t nowUs) {
  Leak(nowUs);
  if (rate_ <= 0) return false;
  return level_ > rate_ * kAllowanceMs / 1000;
}

int64_t FrameDropper::BelowAt(int64_t bits) const {
  if (rate_ <= 0 || level_ <= bits) return 0;
  // Rounded up, so that Drop at that time says no.
  return lastUs_ + ((level_ - bits) * 1000000 + rate_ - 1) / rate_;
}

void FrameDropper::Encoded(size_t bytes, int64_t nowUs) {
  Leak(nowUs);
  level_ += int64_t(bytes) * 8;
}

}  // namespace media
