// A numbered stream over a data channel, sent the way the host sends files: frames of
// 4 + 32768 bytes (a big-endian frame number, then (number * 7 + offset) mod 256), holding
// back while more than `high` is buffered until the channel signals its low threshold.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/sync.h"
#include "rtc/rtc.h"

namespace rtc {

inline constexpr size_t kStreamFrame = 32768;
inline constexpr uint64_t kStreamHigh = 768 << 10, kStreamLow = 512 << 10;

inline std::vector<uint8_t> StreamFrame(uint32_t i) {
  std::vector<uint8_t> f(4 + kStreamFrame);
  f[0] = uint8_t(i >> 24);
  f[1] = uint8_t(i >> 16);
  f[2] = uint8_t(i >> 8);
  f[3] = uint8_t(i);
  for (size_t j = 0; j < kStreamFrame; j++) f[4 + j] = uint8_t(i * 7 + j);
  return f;
}

// Empty when `f` is frame `want`, else what is wrong with it.
inline std::string CheckStreamFrame(std::span<const uint8_t> f, uint32_t want) {
  if (f.size() != 4 + kStreamFrame)
    return "frame " + std::to_string(want) + " has " + std::to_string(f.size()) + " bytes";
  uint32_t n = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
  if (n != want)
    return "frame " + std::to_string(n) + " where " + std::to_string(want) + " was due";
  for (size_t j = 0; j < kStreamFrame; j++)
    if (f[4 + j] != uint8_t(n * 7 + j))
      return "frame " + std::to_string(n) + " differs at byte " + std::to_string(j);
  return "";
}

// The sending side: give Low() to the channel's OnBufferedAmountLow (with whatever else the
// test counts there), then Send from a thread other than the connection's dispatch thread.
class StreamSender {
 public:
  void Low() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      lows_++;
    }
    cv_.notify_all();
  }
  uint64_t Lows() {
    std::lock_guard<std::mutex> lk(mu_);
    return lows_;
  }
  void Stop() {
    stop_ = true;
    cv_.notify_all();
  }

  // Sends frames [first, first + count); empty, or why it could not.
  std::string Send(DataChannel& dc, uint32_t first, uint32_t count) {
    dc.SetBufferedAmountLowThreshold(kStreamLow);
    auto deadline = base::Clock::now() + std::chrono::seconds(60);
    for (uint32_t i = first; i < first + count; i++) {
      for (;;) {
        std::unique_lock<std::mutex> lk(mu_);
        uint64_t seen = lows_;
        lk.unlock();
        if (dc.BufferedAmount() <= kStreamHigh) break;
        waits++;
        lk.lock();
        while (lows_ == seen) {
          if (stop_ || base::Clock::now() > deadline)
            return "no buffered-amount-low while waiting before frame " + std::to_string(i);
          cv_.wait_for(lk, std::chrono::milliseconds(100));
        }
      }
      if (auto err = dc.Send(StreamFrame(i)))
        return "frame " + std::to_string(i) + ": " + err.Message();
      uint64_t b = dc.BufferedAmount();
      if (b > max_buffered) max_buffered = b;
    }
    return "";
  }

  std::atomic<uint64_t> max_buffered{0};  // the largest buffered amount right after a send
  std::atomic<int> waits{0};              // times the sender held back

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t lows_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace rtc
