#include "rtc/pacer.h"

#include <mutex>
#include <string>

namespace rtc {

void DirectPacer::AddStream(uint32_t ssrc, RTPWriteFunc writer) {
  std::unique_lock lk(mu_);
  writers_[ssrc] = writer;
  last_ = std::move(writer);
}

base::Error DirectPacer::Write(std::span<const uint8_t> packet) {
  uint32_t ssrc = 0;
  if (packet.size() >= 12)
    ssrc = uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 |
           packet[11];
  RTPWriteFunc w;
  {
    std::shared_lock lk(mu_);
    auto it = writers_.find(ssrc);
    w = it != writers_.end() ? it->second : last_;
  }
  if (!w) return base::Error::New("rtc: no stream for ssrc " + std::to_string(ssrc));
  return w(packet);
}

}  // namespace rtc
