// Which of the viewer's retransmission requests to answer. A receiver asks for a missing
// packet again and again until it arrives; a browser that only receives knows no round-trip
// time and asks every 100 ms or so. On a path whose round trip is longer (a router queue
// another flow keeps full: 400 ms and more), answering every request sends each lost packet
// four or five times into that same full queue, where the copies crowd out the picture and
// are lost in turn, and the repeated requests read as a packet that never gets through,
// which costs a key frame. A request that comes less than a round trip after the packet was
// last sent again was made before that copy could have arrived: it is not answered and does
// not count.
//
// NackLedger is the logic alone (time is passed in); it is not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace rtc {

class NackLedger {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // A packet sent again this many times (each at least a round trip after the one before,
  // and each of them twice) and still asked for is not getting through: the picture is
  // repaired with a key frame.
  static constexpr int kStuckSends = 2;

  struct Decision {
    bool send = false;   // retransmit it now
    bool stuck = false;  // it was sent kStuckSends times and is still asked for
  };

  // The path's round trip as the sender sees it (0: not known; every request is answered).
  void SetRoundTrip(std::chrono::nanoseconds rtt);
  std::chrono::nanoseconds Hold() const { return hold_; }
  size_t Tracked() const { return entries_.size(); }

  // One request for `seq` at `now`.
  Decision OnRequest(uint16_t seq, Time now);

 private:
  struct Entry {
    Time last_sent;
    int sends = 0;
  };
  void Prune(Time now);

  std::chrono::nanoseconds hold_{0};
  std::unordered_map<uint16_t, Entry> entries_;
  Time last_prune_{};
};

}  // namespace rtc
