// The pacer of the host's connections does not pace: every packet goes to its stream's
// writer at once. Latency matters more than smoothing here; the encoder's rate, driven by
// the bandwidth estimate, is what keeps the send rate in check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <span>

#include "base/error.h"

namespace rtc {

using RTPWriteFunc = std::function<base::Error(std::span<const uint8_t> packet)>;

class DirectPacer {
 public:
  // Routes packets with this SSRC to `writer`; the last stream added also takes packets
  // whose SSRC is unknown.
  void AddStream(uint32_t ssrc, RTPWriteFunc writer);
  // Writes the packet through its stream's writer at once and returns the writer's result;
  // "rtc: no stream for ssrc %d" when no stream was ever added.
  base::Error Write(std::span<const uint8_t> packet);
  void SetTargetBitrate(int64_t) {}
  void Close() {}

 private:
  std::shared_mutex mu_;
  std::map<uint32_t, RTPWriteFunc> writers_;
  RTPWriteFunc last_;
};

}  // namespace rtc
