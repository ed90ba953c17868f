#include "media/native/frame_dropper.h"

#include <algorithm>

namespace media {

void FrameDropper::SetBitrate(int bitrate) {
  if (bitrate > 0) rate_ = bitrate;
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

int64_t FrameDropper::ClearAt() const {
  const int64_t allowance = rate_ * kAllowanceMs / 1000;
  if (rate_ <= 0 || level_ <= allowance) return 0;
  // Rounded up, so that Drop at that time says no.
  return lastUs_ + ((level_ - allowance) * 1000000 + rate_ - 1) / rate_;
}

void FrameDropper::Encoded(size_t bytes, int64_t nowUs) {
  Leak(nowUs);
  level_ += int64_t(bytes) * 8;
}

}  // namespace media
