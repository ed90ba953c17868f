#include <algorithm>

#include "rtc/rtc.h"

namespace rtc {

namespace {
// A thirty-second of the estimate: the cap from 2 Mbit/s on, the floor below 1 Mbit/s.
constexpr int64_t kAudioShareDivisor = 32;
}  // namespace

int AudioBitrate(int64_t bps) {
  return int(std::clamp<int64_t>(bps / kAudioShareDivisor, kAudioMinBitrate, kAudioMaxBitrate));
}

int64_t VideoShare(int64_t bps) {
  return std::max<int64_t>(bps - AudioBitrate(bps), 0);
}

}  // namespace rtc
