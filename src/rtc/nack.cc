#include "rtc/nack.h"

#include <algorithm>

namespace rtc {

namespace {

// Requests are held back at most this long: past it the retransmission sender no longer
// keeps the packet anyway.
constexpr auto kMaxHold = std::chrono::milliseconds(900);
// A packet not asked for in this long has arrived or was given up; its entry goes. Longer
// than the sequence numbers take to come round at any rate the video uses is not needed:
// 64 k packets are a minute at 10 Mbit/s.
constexpr auto kForget = std::chrono::seconds(3);
constexpr size_t kMaxEntries = 4096;

}  // namespace

void NackLedger::SetRoundTrip(std::chrono::nanoseconds rtt) {
  hold_ = std::clamp(rtt, std::chrono::nanoseconds(0), std::chrono::nanoseconds(kMaxHold));
}

void NackLedger::Prune(Time now) {
  if (now - last_prune_ < std::chrono::milliseconds(500) && entries_.size() < kMaxEntries) return;
  last_prune_ = now;
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last_sent > kForget; });
  if (entries_.size() >= kMaxEntries) entries_.clear();  // a storm: start afresh
}

NackLedger::Decision NackLedger::OnRequest(uint16_t seq, Time now) {
  Prune(now);
  auto [it, fresh] = entries_.try_emplace(seq, Entry{now, 0});
  Entry& e = it->second;
  // Asked for again before the last copy could have arrived: that copy answers it.
  if (!fresh && now - e.last_sent < hold_) return {};
  e.last_sent = now;
  e.sends++;
  return {true, e.sends > kStuckSends};
}

}  // namespace rtc
