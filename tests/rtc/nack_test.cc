// Which retransmission requests are answered, on a simulated clock: a viewer that asks again
// every 100 ms whatever the round trip, against paths of different round trips, with the
// retransmission arriving or lost.
#include "rtc/nack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Time = NackLedger::Time;

// A receiver asks for one missing packet every `every` from t = 0 until a copy has arrived
// (one way after it was sent, half the round trip) or it gives up after `tries` requests
// (a browser asks ten times). Copies numbered in `lost` (0 = the first sent) never arrive.
struct Asker {
  std::chrono::milliseconds rtt, every{100};
  std::vector<int> lost;
  int tries = 10;

  struct Outcome {
    int sends = 0;
    int stuck_at = -1;  // index of the request first found stuck
  };

  Outcome Run(NackLedger& l, uint16_t seq, Time t0) const {
    Outcome o;
    std::optional<Time> arrives;
    for (int i = 0; i < tries; i++) {
      Time now = t0 + i * every;
      // The request is sent at `now` and reaches the sender half a round trip later; it is
      // not sent once the packet arrived.
      if (arrives && *arrives <= now) break;
      Time at = now + rtt / 2;
      auto d = l.OnRequest(seq, at);
      if (d.stuck && o.stuck_at < 0) o.stuck_at = i;
      if (!d.send) continue;
      bool gone = std::find(lost.begin(), lost.end(), o.sends) != lost.end();
      o.sends++;
      if (!gone && !arrives) arrives = at + rtt / 2;
    }
    return o;
  }
};

TEST(NackLedger, AnswersOneRequestPerRoundTrip) {
  struct Case {
    const char* what;
    std::chrono::milliseconds rtt;
    std::vector<int> lost;
    int sends;   // copies sent
    bool stuck;  // taken for a packet that does not get through
  } cases[] = {
      // A full router queue: the viewer asks four times before the first copy can arrive.
      {"400 ms, the first copy arrives", 400ms, {}, 1, false},
      {"400 ms, the first copy lost", 400ms, {0}, 2, false},
      {"400 ms, every copy lost", 400ms, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, true},
      // A short path: the copy arrives before the next request.
      {"60 ms, the first copy arrives", 60ms, {}, 1, false},
      {"60 ms, two copies lost", 60ms, {0, 1}, 3, true},
      {"150 ms, the first copy lost", 150ms, {0}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NackLedger l;
    l.SetRoundTrip(c.rtt);
    Asker a;
    a.rtt = c.rtt;
    a.lost = c.lost;
    auto o = a.Run(l, 7, Time{} + 10s);
    EXPECT_EQ(o.sends, c.sends);
    EXPECT_EQ(o.stuck_at >= 0, c.stuck);
  }
}

// Before the round trip is known every request is answered, and the third one unanswered
// by an arrival is stuck, as without the ledger.
TEST(NackLedger, WithoutARoundTripEveryRequestIsAnswered) {
  NackLedger l;
  Asker a;
  a.rtt = 400ms;
  a.lost = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  a.tries = 4;
  auto o = a.Run(l, 9, Time{} + 10s);
  EXPECT_EQ(o.sends, 4);
  EXPECT_EQ(o.stuck_at, 2);
}

// Each packet is counted on its own, across the wrap of the sequence numbers; one asked for
// again long after it was given up starts afresh; a round trip longer than the
// retransmission sender keeps packets holds no longer than that.
TEST(NackLedger, PacketsAreCountedApartAndForgotten) {
  NackLedger l;
  l.SetRoundTrip(300ms);
  Time t = Time{} + 10s;
  for (uint16_t seq : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)})
    EXPECT_TRUE(l.OnRequest(seq, t).send) << seq;
  for (uint16_t seq : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)})
    EXPECT_FALSE(l.OnRequest(seq, t + 100ms).send) << seq;
  // Sent twice, then again much later: not the same loss any more.
  EXPECT_TRUE(l.OnRequest(0, t + 400ms).send);
  auto later = l.OnRequest(0, t + 60s);
  EXPECT_TRUE(later.send);
  EXPECT_FALSE(later.stuck);

  l.SetRoundTrip(5s);
  EXPECT_LE(l.Hold(), 1s);
  EXPECT_TRUE(l.OnRequest(2, t + 70s).send);
  EXPECT_FALSE(l.OnRequest(2, t + 70s + 500ms).send);
  EXPECT_TRUE(l.OnRequest(2, t + 71s).send);
}

// A storm of requests for distinct packets stays bounded and keeps working.
TEST(NackLedger, ManyPacketsStayBounded) {
  NackLedger l;
  l.SetRoundTrip(100ms);
  Time t = Time{} + 10s;
  for (int i = 0; i < 200000; i++) {
    l.OnRequest(uint16_t(i), t + std::chrono::microseconds(i));
    ASSERT_LE(l.Tracked(), 4096u);
  }
  Time end = t + 200ms;
  EXPECT_TRUE(l.OnRequest(uint16_t(424242), end + 1s).send);
  EXPECT_FALSE(l.OnRequest(uint16_t(424242), end + 1s + 10ms).send);
}

}  // namespace
}  // namespace rtc
