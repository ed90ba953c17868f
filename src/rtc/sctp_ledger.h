// Bookkeeping of an SCTP association seen from outside the stack: which user bytes of each
// stream the peer has acknowledged, read from the association's plain packets (after DTLS).
//
// The stack we run on (usrsctp inside GStreamer's sctpenc) keeps every sent byte in its send
// buffer until the peer's cumulative acknowledgement covers it, and a sender that fills that
// buffer is parked until the stack next emits a packet. When everything buffered is already
// in flight, the acknowledgement that frees the buffer emits nothing, and the sender sleeps
// for the element's whole retry period (100 ms). Knowing how much the peer has acknowledged
// lets the channel keep its own messages below that buffer and never reach the stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace rtc {

class SctpLedger {
 public:
  // Most chunks waiting for their acknowledgement; past it the ledger gives up (a peer that
  // acknowledges nothing must not make it grow without bound) and reports itself unusable.
  static constexpr size_t kMaxPending = 1 << 16;

  // A whole SCTP packet the local stack sent (common header and chunks): its DATA and
  // I-DATA chunks are recorded once, retransmissions are recognised by their TSN.
  void Sent(std::span<const uint8_t> packet);
  // A whole SCTP packet from the peer: SACK and NR-SACK chunks move the cumulative
  // acknowledgement. Watchers of the streams that gained run on this thread, after it.
  void Received(std::span<const uint8_t> packet);

  // User bytes of the stream's chunks the peer acknowledged cumulatively so far.
  uint64_t Acked(uint16_t stream) const;
  // True once an acknowledgement covered a recorded chunk, until the ledger gave up.
  bool Usable() const;
  // When the peer's last acknowledgement (SACK or NR-SACK, new or repeated) arrived, on the
  // steady clock; nothing before the first. The peer acknowledges only what reached it, so
  // acknowledgements that keep coming mean our packets keep reaching it.
  std::optional<std::chrono::steady_clock::time_point> LastAck() const;

  // `fn(before, after)` runs whenever the stream's acknowledged count grows. The ledger's
  // lock is not held; it may run (once, late) right after Unwatch.
  uint64_t Watch(uint16_t stream, std::function<void(uint64_t, uint64_t)> fn);
  void Unwatch(uint64_t token);

 private:
  struct Chunk {
    uint32_t tsn;
    uint16_t stream;
    uint32_t bytes;
  };
  struct Watcher {
    uint16_t stream;
    std::function<void(uint64_t, uint64_t)> fn;
  };

  void AckLocked(uint32_t cum, std::map<uint16_t, uint64_t>& before);

  mutable std::mutex mu_;
  std::deque<Chunk> pending_;  // in TSN order
  bool have_last_ = false;
  uint32_t last_tsn_ = 0;  // newest TSN recorded
  std::map<uint16_t, uint64_t> acked_;
  bool confirmed_ = false, gave_up_ = false;
  uint64_t next_token_ = 1;
  std::map<uint64_t, Watcher> watchers_;
  std::atomic<int64_t> last_ack_{0};  // steady_clock ticks; 0 = none yet
};

}  // namespace rtc
