#include "rtc/sctp_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace rtc {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}

// A chunk with its header; `len` overrides the length field (to make malformed ones).
Bytes Chunk(uint8_t type, const Bytes& body, int len = -1) {
  Bytes c{type, 0};
  Put16(c, uint16_t(len >= 0 ? len : int(4 + body.size())));
  c.insert(c.end(), body.begin(), body.end());
  while (c.size() % 4) c.push_back(0);  // padding, not counted in the length
  return c;
}

Bytes Data(uint32_t tsn, uint16_t stream, size_t bytes) {
  Bytes b;
  Put32(b, tsn);
  Put16(b, stream);
  Put16(b, 0);   // stream sequence number
  Put32(b, 53);  // PPID: WebRTC binary
  b.insert(b.end(), bytes, 0xab);
  return Chunk(0, b);
}

Bytes IData(uint32_t tsn, uint16_t stream, size_t bytes) {
  Bytes b;
  Put32(b, tsn);
  Put16(b, stream);
  Put16(b, 0);   // reserved
  Put32(b, 7);   // message id
  Put32(b, 53);  // PPID (first fragment)
  b.insert(b.end(), bytes, 0xcd);
  return Chunk(64, b);
}

Bytes Sack(uint32_t cum, uint8_t type = 3) {
  Bytes b;
  Put32(b, cum);
  Put32(b, 1 << 20);  // a_rwnd
  Put16(b, 1);        // one gap block, which frees nothing in the sender's buffer
  Put16(b, 0);
  Put16(b, 2);
  Put16(b, 3);
  return Chunk(type, b);
}

Bytes Packet(std::initializer_list<Bytes> chunks) {
  Bytes p(12, 0);  // ports, verification tag, checksum: not looked at
  for (const Bytes& c : chunks) p.insert(p.end(), c.begin(), c.end());
  return p;
}

TEST(SctpLedger, CountsAcknowledgedBytesPerStream) {
  struct Case {
    std::string name;
    std::vector<Bytes> sent, received;
    uint64_t acked1, acked3;
    bool usable;
  };
  const uint32_t base = 0xfffffffe;  // the TSNs wrap around within a case
  std::vector<Case> cases = {
      {"nothing acknowledged yet", {Packet({Data(base, 1, 1000)})}, {}, 0, 0, false},
      {"cumulative ack covers a bundle of two streams",
       {Packet({Data(base, 1, 1000), Data(base + 1, 3, 200)})},
       {Packet({Sack(base + 1)})},
       1000,
       200,
       true},
      {"an ack stops at its TSN, across the wrap",
       {Packet({Data(base, 1, 100)}), Packet({Data(base + 1, 1, 100)}),
        Packet({Data(base + 2, 1, 100)})},
       {Packet({Sack(base + 1)})},
       200,
       0,
       true},
      {"a retransmission is counted once",
       {Packet({Data(base, 1, 100)}), Packet({Data(base, 1, 100), Data(base + 1, 1, 50)})},
       {Packet({Sack(base + 1)}), Packet({Sack(base + 1)})},
       150,
       0,
       true},
      {"an older ack arriving late takes nothing back",
       {Packet({Data(base, 1, 100), Data(base + 1, 1, 100)})},
       {Packet({Sack(base + 1)}), Packet({Sack(base)})},
       200,
       0,
       true},
      {"I-DATA and NR-SACK", {Packet({IData(5, 3, 700)})}, {Packet({Sack(5, 16)})}, 0, 700, true},
      {"acks for TSNs never seen count nothing", {}, {Packet({Sack(base)})}, 0, 0, false},
      {"a chunk whose length runs past the packet ends the packet",
       {Packet({Data(1, 1, 100), Chunk(0, Bytes(12, 0), 400)})},
       {Packet({Sack(2)})},
       100,
       0,
       true},
      {"a SACK too short and a packet shorter than its header are ignored",
       {Packet({Data(1, 1, 100)}), Bytes(8, 0)},
       {Packet({Chunk(3, Bytes{0, 0, 0, 1})}), Bytes(3, 3)},
       0,
       0,
       false},
      {"a DATA chunk without user data counts nothing",
       {Packet({Data(1, 1, 0), Data(2, 1, 100)})},
       {Packet({Sack(1)}), Packet({Sack(2)})},
       100,
       0,
       true},
      {"a zero-length chunk ends the packet",
       {Packet({Chunk(0, {}, 0), Data(1, 1, 100)})},
       {Packet({Sack(1)})},
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SctpLedger l;
    for (const Bytes& p : c.sent) l.Sent(p);
    for (const Bytes& p : c.received) l.Received(p);
    EXPECT_EQ(l.Acked(1), c.acked1);
    EXPECT_EQ(l.Acked(3), c.acked3);
    EXPECT_EQ(l.Acked(2), 0u);
    EXPECT_EQ(l.Usable(), c.usable);
  }
}

TEST(SctpLedger, TellsWatchersOfTheirStreamOnly) {
  SctpLedger l;
  std::vector<std::pair<uint64_t, uint64_t>> one, three;
  uint64_t t1 = l.Watch(1, [&](uint64_t b, uint64_t a) { one.push_back({b, a}); });
  l.Watch(3, [&](uint64_t b, uint64_t a) { three.push_back({b, a}); });
  l.Sent(Packet({Data(10, 1, 100), Data(11, 1, 100), Data(12, 3, 10)}));
  l.Sent(Packet({Data(13, 1, 100)}));
  l.Received(Packet({Sack(11)}));  // both chunks of stream 1: one call, before and after
  l.Received(Packet({Sack(12)}));
  l.Unwatch(t1);
  l.Received(Packet({Sack(13)}));
  EXPECT_EQ(one, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 200}}));
  EXPECT_EQ(three, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}}));
  EXPECT_EQ(l.Acked(1), 300u);
}

TEST(SctpLedger, GivesUpRatherThanGrowWhenNothingIsAcknowledged) {
  SctpLedger l;
  l.Sent(Packet({Data(0, 1, 10)}));
  l.Received(Packet({Sack(0)}));
  ASSERT_TRUE(l.Usable());
  for (uint32_t tsn = 1; tsn <= SctpLedger::kMaxPending + 1; tsn++)
    l.Sent(Packet({Data(tsn, 1, 10)}));
  EXPECT_FALSE(l.Usable());
  l.Received(Packet({Sack(100)}));  // too late: it no longer counts
  EXPECT_EQ(l.Acked(1), 10u);
  EXPECT_FALSE(l.Usable());
}

// Every acknowledgement from the peer is noted, a repeated one too (it still says our packets
// arrive), and nothing else is: data the peer sent, or acknowledgements for TSNs never seen.
TEST(SctpLedger, NotesWhenThePeerLastAcknowledged) {
  SctpLedger l;
  EXPECT_FALSE(l.LastAck());
  l.Sent(Packet({Data(10, 1, 100)}));
  l.Received(Packet({Data(3, 1, 50)}));
  EXPECT_FALSE(l.LastAck()) << "the peer's data is no acknowledgement";
  auto before = std::chrono::steady_clock::now();
  l.Received(Packet({Sack(10)}));
  auto first = l.LastAck();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before);
  l.Received(Packet({Sack(10)}));  // a repeat, acknowledging nothing new
  ASSERT_TRUE(l.LastAck());
  EXPECT_GE(*l.LastAck(), *first);
  EXPECT_EQ(l.Acked(1), 100u);
}

}  // namespace
}  // namespace rtc
