// The pacer's decisions on a simulated clock: how fast and in what bursts packets leave, that
// an idle link adds no delay, how the queue is bounded, how probes are padded and how much
// the retransmissions may take. One test runs the threaded driver for real.
#include "rtc/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "rtc/rtp.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Time = PacerCore::Time;

uint16_t Seq(const std::vector<uint8_t>& p) {
  return uint16_t(p[2] << 8 | p[3]);
}

// A media packet of `size` bytes: a non-IDR slice unless `key`.
std::vector<uint8_t> Media(uint16_t seq, size_t size = 1200, bool key = false) {
  std::vector<uint8_t> p(size, 0x11);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[4] = 0, p[5] = 0, p[6] = 0x30, p[7] = 0x39;    // timestamp
  p[8] = 0xCA, p[9] = 0xFE, p[10] = 0, p[11] = 1;  // SSRC
  p[12] = key ? 0x67 : 0x41;
  return p;
}

// Pops every millisecond from `start` for `ms`, recording when each packet left.
struct Drain {
  std::vector<std::pair<Time, std::vector<uint8_t>>> sent;
  void Run(PacerCore& c, Time start, int ms) {
    for (int i = 0; i <= ms; i++) {
      Time t = start + std::chrono::milliseconds(i);
      for (auto& p : c.Pop(t)) sent.push_back({t, std::move(p)});
    }
  }
  size_t BytesBefore(Time t) const {
    size_t n = 0;
    for (auto& [at, p] : sent)
      if (at < t) n += p.size();
    return n;
  }
};

TEST(Pacer, SendsAtTheFactorOfTheTargetInShortBursts) {
  PacerCore c;  // 2.5 x target, 5 ms bursts
  c.SetTargetBitrate(1000000);
  Time t0{};
  c.Pop(t0);  // start the clock with an empty queue
  for (uint16_t i = 0; i < 200; i++) ASSERT_TRUE(c.Push(Media(i), t0 + 10ms));
  Drain d;
  d.Run(c, t0 + 10ms, 1000);
  ASSERT_EQ(d.sent.size(), 200u);
  // 2.5 Mbit/s is 312.5 bytes per millisecond: after 300 ms about 94 kB, plus one burst.
  double after300 = double(d.BytesBefore(t0 + 310ms));
  EXPECT_GT(after300, 0.95 * 93750);
  EXPECT_LT(after300, 93750 + 1563 + 1200 * 2);
  // No 5 ms stretch carries much more than a burst's worth (1563 bytes) plus a packet.
  for (size_t i = 0; i < d.sent.size(); i++) {
    size_t bytes = 0;
    for (size_t j = i; j < d.sent.size() && d.sent[j].first - d.sent[i].first < 5ms; j++)
      bytes += d.sent[j].second.size();
    EXPECT_LE(bytes, 1563u + 2 * 1200u) << "at packet " << i;
  }
  // The wire numbering is continuous from the first packet's number.
  for (size_t i = 0; i < d.sent.size(); i++) EXPECT_EQ(Seq(d.sent[i].second), uint16_t(i));
}

// Under a known capacity media leaves no faster than it (never slower than the target), so a
// large frame waits here rather than in the bottleneck's queue; probes are not held to it.
TEST(Pacer, KeepsMediaToAKnownCapacity) {
  struct Case {
    int64_t capacity;
    double bytes_per_ms;  // the rate media leaves at, 1 Mbit/s target
  } cases[] = {
      {0, 312.5},        // unknown: 2.5 x target
      {1500000, 187.5},  // the capacity
      {5000000, 312.5},  // above 2.5 x target: no effect
      {800000, 125},     // under the target: the target
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.capacity);
    PacerCore c;
    c.SetTargetBitrate(1000000);
    c.SetLinkCapacity(k.capacity);
    Time t0{};
    c.Pop(t0);
    for (uint16_t i = 0; i < 200; i++) ASSERT_TRUE(c.Push(Media(i), t0));
    Drain d;
    d.Run(c, t0, 200);
    double sent = double(d.BytesBefore(t0 + 200ms));
    EXPECT_GT(sent, 0.95 * 200 * k.bytes_per_ms);
    EXPECT_LT(sent, 200 * k.bytes_per_ms + 3 * 1200);
  }
  PacerCore p;
  p.SetTargetBitrate(1000000);
  p.SetLinkCapacity(1000000);
  Time t0{};
  p.Pop(t0);
  p.Push(Media(0), t0);
  p.StartProbe(4000000, 100ms, t0);
  Drain d;
  d.Run(p, t0, 100);
  EXPECT_GT(double(d.BytesBefore(t0 + 100ms)), 0.9 * 50000);  // 4 Mbit/s for 100 ms
}

TEST(Pacer, AddsNoDelayWhenTheLinkHasRoom) {
  PacerCore c;
  c.SetTargetBitrate(2000000);
  Time t0{};
  c.Pop(t0);
  // A small frame after a quiet spell leaves at once, in the same Pop.
  for (uint16_t i = 0; i < 3; i++) c.Push(Media(i), t0 + 100ms);
  EXPECT_EQ(c.NextSend(t0 + 100ms), t0 + 100ms);
  EXPECT_EQ(c.Pop(t0 + 100ms).size(), 3u);
  EXPECT_FALSE(c.NextSend(t0 + 100ms).has_value());
  // A frame the size a 2 Mbit/s encoder makes at 30 fps (8.3 kB) is out within 15 ms,
  // well under a frame interval.
  for (uint16_t i = 3; i < 10; i++) c.Push(Media(i), t0 + 200ms);
  Drain d;
  d.Run(c, t0 + 200ms, 40);
  ASSERT_EQ(d.sent.size(), 7u);
  EXPECT_LE(d.sent.back().first - (t0 + 200ms), 15ms);
  // Without an estimate there is nothing to pace by: everything goes at once.
  PacerCore raw;
  for (uint16_t i = 0; i < 50; i++) raw.Push(Media(i), t0);
  EXPECT_EQ(raw.Pop(t0).size(), 50u);
}

TEST(Pacer, CutsAStaleQueueAndRestartsAtAKeyFrameWithoutAGap) {
  PacerOptions o;
  o.max_queue = 500ms;
  o.max_queue_bytes = 100 * 1200;
  PacerCore c(o);
  c.SetTargetBitrate(250000);  // 78 bytes per ms: a 1200-byte packet every 15 ms
  Time t0{};
  c.Pop(t0);
  uint16_t seq = 0;
  for (int i = 0; i < 20; i++) c.Push(Media(seq++), t0);
  Drain d;
  d.Run(c, t0, 100);
  size_t before = d.sent.size();
  EXPECT_GT(before, 3u);
  EXPECT_LT(before, 20u);
  EXPECT_FALSE(c.TakeKeyframeNeeded());
  // 600 ms later the oldest packet waited too long: the queue goes, a key frame is needed,
  // and delta frames are refused until one starts.
  EXPECT_FALSE(c.Push(Media(seq++), t0 + 600ms));
  EXPECT_EQ(c.QueuedPackets(), 0u);
  EXPECT_TRUE(c.TakeKeyframeNeeded());
  EXPECT_FALSE(c.TakeKeyframeNeeded());
  EXPECT_FALSE(c.Push(Media(seq++), t0 + 610ms));
  EXPECT_TRUE(c.Push(Media(seq++, 1200, true), t0 + 620ms));
  EXPECT_TRUE(c.Push(Media(seq++), t0 + 620ms));
  d.Run(c, t0 + 620ms, 100);
  ASSERT_EQ(d.sent.size(), before + 2);
  EXPECT_EQ(d.sent[before].second[12], 0x67);
  for (size_t i = 0; i < d.sent.size(); i++) EXPECT_EQ(Seq(d.sent[i].second), uint16_t(i));

  // The byte bound applies as well, however fresh the packets are.
  PacerCore small(o);
  small.SetTargetBitrate(250000);
  bool cut = false;
  for (uint16_t i = 0; i < 101 && !cut; i++) cut = !small.Push(Media(i), t0);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(small.TakeKeyframeNeeded());
}

// After a cut, the queue waits for a key frame of the codec the track sends: with VP8 the
// first byte past the descriptor (frame tag) says so, not an H.264 NAL header.
TEST(Pacer, RestartsAtAVP8KeyFrame) {
  PacerOptions o;
  o.max_queue = 500ms;
  PacerCore c(o);
  c.SetCodec(VideoCodec::kVP8);
  c.SetTargetBitrate(250000);
  Time t0{};
  c.Pop(t0);
  auto vp8 = [](uint16_t seq, bool key) {
    auto p = Media(seq);
    p[12] = 0x10;               // descriptor: start of partition 0
    p[13] = key ? 0x50 : 0x51;  // frame tag
    return p;
  };
  uint16_t seq = 0;
  for (int i = 0; i < 20; i++) c.Push(vp8(seq++, false), t0);
  EXPECT_FALSE(c.Push(vp8(seq++, false), t0 + 600ms));  // stale: cut
  EXPECT_TRUE(c.TakeKeyframeNeeded());
  EXPECT_FALSE(c.Push(Media(seq++, 1200, true), t0 + 610ms));  // an H.264 SPS means nothing
  EXPECT_FALSE(c.Push(vp8(seq++, false), t0 + 610ms));
  EXPECT_TRUE(c.Push(vp8(seq++, true), t0 + 620ms));
  EXPECT_TRUE(c.Push(vp8(seq++, false), t0 + 620ms));
}

TEST(Pacer, ProbesFillWithPaddingAtTheProbeRate) {
  PacerCore c;
  c.SetTargetBitrate(1000000);
  Time t0{};
  c.Pop(t0);
  // Without a media packet to copy the header from there is nothing to pad with.
  c.StartProbe(4000000, 30ms, t0);
  EXPECT_TRUE(c.Pop(t0 + 1ms).empty());
  c.Push(Media(7), t0 + 100ms);
  ASSERT_EQ(c.Pop(t0 + 100ms).size(), 1u);

  Time p0 = t0 + 200ms;
  c.Pop(p0);
  c.StartProbe(4000000, 30ms, p0);
  Drain d;
  d.Run(c, p0, 100);
  size_t bytes = 0;
  for (auto& [at, p] : d.sent) {
    EXPECT_LT(at, p0 + 31ms);
    bytes += p.size();
    EXPECT_EQ(p[0], 0xA0);  // version 2, padding
    EXPECT_EQ(p[1], 96);    // no marker
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12),
              (std::vector<uint8_t>{0xCA, 0xFE, 0, 1}));
    auto payload = RTPPayload(p);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(payload->empty());
  }
  // 4 Mbit/s for 30 ms is 15 kB, give or take the burst at either end.
  EXPECT_GT(bytes, 13000u);
  EXPECT_LT(bytes, 18000u);
  EXPECT_EQ(Seq(d.sent.front().second), 8);
  EXPECT_EQ(Seq(d.sent.back().second), uint16_t(8 + d.sent.size() - 1));
  EXPECT_EQ(c.PaddingPackets(), d.sent.size());
}

// What each packet costs on the path besides its RTP bytes is charged too: a probe's small
// padding packets then put its rate on the wire, not a quarter again as much, and small media
// packets leave at the pacing rate as the path counts it.
TEST(Pacer, ChargesThePacketOverheadToTheBudget) {
  struct Case {
    const char* what;
    bool probe;
    size_t media_size;
  } cases[] = {{"probe padding", true, 0}, {"small media packets", false, 200}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    PacerOptions o;
    o.packet_overhead = 38;
    PacerCore c(o);
    c.SetTargetBitrate(1000000);  // media at 2.5 Mbit/s
    Time t0{};
    c.Pop(t0);
    c.Push(Media(1), t0);
    c.Pop(t0);
    Time p0 = t0 + 200ms;
    c.Pop(p0);
    if (k.probe) {
      c.StartProbe(4000000, 30ms, p0);
    } else {
      for (uint16_t i = 0; i < 200; i++) ASSERT_TRUE(c.Push(Media(i, k.media_size), p0));
    }
    Drain d;
    d.Run(c, p0, k.probe ? 100 : 30);
    double wire = 0;
    for (auto& [at, p] : d.sent) wire += double(p.size() + o.packet_overhead);
    // 4 Mbit/s for 30 ms is 15 kB, 2.5 Mbit/s for 30 ms 9.4 kB, give or take a packet.
    // Charged for the RTP bytes alone, 17.1 and 11.7 kB went out.
    double want = k.probe ? 15000 : 9375;
    EXPECT_GT(wire, want - 1000);
    EXPECT_LT(wire, want + 1000);
  }
}

TEST(Pacer, RetransmissionsTakeAtMostTheirShareAndDelayTheMedia) {
  PacerOptions o;
  o.retransmission_share = 0.25;
  PacerCore c(o);
  c.SetTargetBitrate(1000000);
  Time t0{};
  c.Pop(t0);
  // A NACK storm: a retransmission asked for every millisecond for a second.
  size_t allowed = 0;
  for (int i = 0; i < 1000; i++)
    if (c.AllowRetransmission(1200, t0 + std::chrono::milliseconds(i))) allowed += 1200;
  // 250 kbit/s is 31 kB a second, plus the 250 ms the budget may bunch up.
  EXPECT_GT(allowed, 28000u);
  EXPECT_LT(allowed, 31250u + 7813u + 1200u);

  // Right after the target falls, the share is of the rate before (at most twice the new
  // one): what was lost was sent at that rate. A second later it is of the new rate again.
  struct Case {
    int64_t from, to;
    std::chrono::milliseconds after;
    size_t min, max;  // bytes allowed over the next second
  };
  for (const Case& k : std::vector<Case>{{4000000, 1000000, 0ms, 75000, 80000},
                                         {1500000, 1000000, 0ms, 55000, 60000},
                                         {4000000, 1000000, 1000ms, 38000, 41000}}) {
    PacerCore f(o);
    f.SetTargetBitrate(k.from, t0);
    f.Pop(t0);
    f.SetTargetBitrate(k.to, t0 + 10ms);
    Time start = t0 + 10ms + k.after;
    size_t got = 0;
    for (int i = 0; i < 1000; i++)
      if (f.AllowRetransmission(1200, start + std::chrono::milliseconds(i))) got += 1200;
    EXPECT_GE(got, k.min) << k.from << " after " << k.after.count();
    EXPECT_LE(got, k.max) << k.from << " after " << k.after.count();
  }

  // What the retransmissions took, the media waits for.
  PacerCore m;
  m.SetTargetBitrate(1000000);
  m.Pop(t0);
  for (uint16_t i = 0; i < 100; i++) m.Push(Media(i), t0);
  Drain plain;
  plain.Run(m, t0, 200);
  PacerCore r(o);
  r.SetTargetBitrate(1000000);
  r.Pop(t0);
  for (uint16_t i = 0; i < 100; i++) r.Push(Media(i), t0);
  Drain shared;
  size_t resent = 0;
  for (int i = 0; i <= 200; i++) {
    Time t = t0 + std::chrono::milliseconds(i);
    if (i % 10 == 0 && r.AllowRetransmission(1200, t)) resent += 1200;
    for (auto& p : r.Pop(t)) shared.sent.push_back({t, std::move(p)});
  }
  EXPECT_GE(resent, 6 * 1200u);
  EXPECT_NEAR(double(shared.BytesBefore(t0 + 200ms)),
              double(plain.BytesBefore(t0 + 200ms) - resent), 2 * 1200);
}

TEST(Pacer, ThreadSendsThroughTheWriterAndStopsOnClose) {
  std::mutex mu;
  std::vector<uint16_t> got;
  std::atomic<int> keys{0};
  PacerOptions o;
  o.max_queue_bytes = 10 * 1200;
  Pacer p(
      [&](std::span<const uint8_t> pkt) {
        std::lock_guard lk(mu);
        got.push_back(uint16_t(pkt[2] << 8 | pkt[3]));
        return base::Error();
      },
      [&] { keys++; }, o);
  p.SetTargetBitrate(8000000);
  for (uint16_t i = 0; i < 5; i++) ASSERT_TRUE(p.Write(Media(i)).ok());
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(mu);
      if (got.size() == 5) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  }
  // Overflowing the queue makes the thread ask for a key frame.
  p.SetTargetBitrate(1000);
  for (uint16_t i = 0; i < 20; i++) (void)p.Write(Media(i));
  for (int i = 0; i < 200 && keys == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GE(keys.load(), 1);
  p.Close();
  EXPECT_FALSE(p.Write(Media(1)).ok());
  p.Close();  // idempotent
}

}  // namespace
}  // namespace rtc
