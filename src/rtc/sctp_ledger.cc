#include "rtc/sctp_ledger.h"

#include <utility>

namespace rtc {

namespace {

// RFC 9260: a 12-byte common header, then chunks of type, flags and length (which counts
// the 4-byte chunk header and excludes the padding to a multiple of four).
constexpr size_t kCommonHeader = 12;
constexpr uint8_t kData = 0, kSack = 3, kNrSack = 16, kIData = 64;
constexpr size_t kDataHeader = 16;   // chunk header, TSN, stream, sequence, PPID
constexpr size_t kIDataHeader = 20;  // chunk header, TSN, stream, reserved, MID, PPID/FSN
constexpr size_t kSackMin = 16;      // chunk header, cumulative TSN, a_rwnd, block counts

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// Serial number arithmetic on 32-bit TSNs.
bool After(uint32_t a, uint32_t b) {
  return int32_t(a - b) > 0;
}

// Calls fn(type, chunk) for every whole chunk of the packet; stops at a malformed one.
template <class F>
void ForEachChunk(std::span<const uint8_t> packet, F&& fn) {
  size_t off = kCommonHeader;
  while (off + 4 <= packet.size()) {
    const uint8_t* c = packet.data() + off;
    size_t len = Be16(c + 2);
    if (len < 4 || len > packet.size() - off) return;
    fn(c[0], packet.subspan(off, len));
    off += (len + 3) & ~size_t(3);
  }
}

}  // namespace

void SctpLedger::Sent(std::span<const uint8_t> packet) {
  std::lock_guard<std::mutex> lk(mu_);
  if (gave_up_) return;
  ForEachChunk(packet, [&](uint8_t type, std::span<const uint8_t> c) {
    size_t header = type == kData ? kDataHeader : type == kIData ? kIDataHeader : 0;
    if (!header || c.size() < header) return;
    uint32_t tsn = Be32(c.data() + 4);
    if (have_last_ && !After(tsn, last_tsn_)) return;  // a retransmission
    have_last_ = true;
    last_tsn_ = tsn;
    if (c.size() == header) return;  // no user data (not valid SCTP): nothing to count
    if (pending_.size() >= kMaxPending) {
      gave_up_ = true;
      pending_.clear();
      return;
    }
    pending_.push_back({tsn, Be16(c.data() + 8), uint32_t(c.size() - header)});
  });
}

void SctpLedger::AckLocked(uint32_t cum, std::map<uint16_t, uint64_t>& before) {
  while (!pending_.empty() && !After(pending_.front().tsn, cum)) {
    const Chunk& ch = pending_.front();
    uint64_t& total = acked_[ch.stream];
    before.emplace(ch.stream, total);  // keeps the first value seen in this packet
    total += ch.bytes;
    confirmed_ = true;
    pending_.pop_front();
  }
}

void SctpLedger::Received(std::span<const uint8_t> packet) {
  std::map<uint16_t, uint64_t> before;
  std::vector<std::pair<std::function<void(uint64_t, uint64_t)>, std::pair<uint64_t, uint64_t>>>
      calls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (gave_up_) return;
    ForEachChunk(packet, [&](uint8_t type, std::span<const uint8_t> c) {
      if ((type == kSack || type == kNrSack) && c.size() >= kSackMin) {
        last_ack_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
        AckLocked(Be32(c.data() + 4), before);
      }
    });
    if (before.empty()) return;
    for (auto& [token, w] : watchers_) {
      auto it = before.find(w.stream);
      if (it != before.end()) calls.push_back({w.fn, {it->second, acked_[w.stream]}});
    }
  }
  for (auto& [fn, counts] : calls) fn(counts.first, counts.second);
}

uint64_t SctpLedger::Acked(uint16_t stream) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = acked_.find(stream);
  return it == acked_.end() ? 0 : it->second;
}

std::optional<std::chrono::steady_clock::time_point> SctpLedger::LastAck() const {
  int64_t t = last_ack_.load(std::memory_order_relaxed);
  if (t == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
}

bool SctpLedger::Usable() const {
  std::lock_guard<std::mutex> lk(mu_);
  return confirmed_ && !gave_up_;
}

uint64_t SctpLedger::Watch(uint16_t stream, std::function<void(uint64_t, uint64_t)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t token = next_token_++;
  watchers_[token] = Watcher{stream, std::move(fn)};
  return token;
}

void SctpLedger::Unwatch(uint64_t token) {
  std::lock_guard<std::mutex> lk(mu_);
  watchers_.erase(token);
}

}  // namespace rtc
