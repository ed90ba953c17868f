/*
 * Checks how encoded frames are cut into RTP packets, how a picture's size is read from H.264 and
 * VP8 headers, and how the encoder's bitrate follows a bandwidth estimate. The packet tests pass
 * whole frames to a Framer and read its output back with small header helpers and a depacketizer,
 * so the bytes that come out can be compared with those that went in. Framer and BitrateFollower
 * keep state between calls, so the order of calls within a test matters. The last test runs
 * FollowBitrate on a second thread and steers it through atomics and an event.
 */
#include "host/video.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace host {
namespace {

using std::chrono::nanoseconds;

// RTP header fields are big-endian, so bytes 0xFF 0xFE read as 65534.
uint16_t Seq(const std::vector<uint8_t>& p) {
  return uint16_t(p[2] << 8 | p[3]);
}
uint32_t TS(const std::vector<uint8_t>& p) {
  return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}
// The marker is the top bit of byte 1; the payload type fills the other seven bits and has to be
// masked off.
bool Marker(const std::vector<uint8_t>& p) {
  return p[1] & 0x80;
}
// Starts after the 12-byte fixed header and assumes no CSRC entries. With the extension bit set,
// bytes 14 and 15 count the extension's 32-bit words, not including its own 4-byte header: a count
// of 1 gives 12 + 4 + 4 = 20.
size_t PayloadStart(const std::vector<uint8_t>& p) {
  size_t off = 12;
  if (p[0] & 0x10) off += 4 + 4 * (size_t(p[14]) << 8 | p[15]);
  return off;
}

// NAL units reassembled from single-NAL and FU-A packets.
std::vector<std::vector<uint8_t>> Depacketize(const std::vector<std::vector<uint8_t>>& pkts) {
  std::vector<std::vector<uint8_t>> nals;
  std::vector<uint8_t> fu;
  for (auto& p : pkts) {
    auto pl = std::vector<uint8_t>(p.begin() + PayloadStart(p), p.end());
    // Type 28 is FU-A; any other payload is taken as one whole NAL unit, so an aggregated packet
    // would show up as a wrong unit.
    if ((pl[0] & 0x1F) != 28) {
      nals.push_back(pl);
      continue;
    }
    // The start bit begins a new unit and rebuilds its header, which FU-A splits in two: the top
    // three bits come from the indicator and the type from the FU header. For example 0x7C and
    // 0x85 give 0x60 | 0x05 = 0x65.
    if (pl[1] & 0x80) fu = {uint8_t((pl[0] & 0xE0) | (pl[1] & 0x1F))};
    fu.insert(fu.end(), pl.begin() + 2, pl.end());
    // The end bit completes the unit. Fragments are joined in the order given, with no look at
    // sequence numbers.
    if (pl[1] & 0x40) nals.push_back(fu);
  }
  return nals;
}

// n counts the header byte too. Neighbouring filler bytes differ by 7 modulo 256, so two zeros
// never come in a row.
std::vector<uint8_t> NAL(uint8_t header, size_t n) {
  std::vector<uint8_t> v{header};
  for (size_t i = 1; i < n; ++i) v.push_back(uint8_t(i * 7 + 1));  // no start codes inside
  return v;
}

// The playout-delay element: the least delay is 0; the most is what the framer was given, in
// whole 10 ms and within its 12 bits.
TEST(Framer, PlayoutDelayCarriesTheMaximum) {
  // 5009 ms becomes 500 steps (0x1F4), and 99999 ms would be 9999 steps, so it is held at 4095
  // (0xFFF). A negative maximum becomes 0.
  struct Case {
    std::chrono::milliseconds max;
    uint8_t b1, b2;
  } cases[] = {{std::chrono::milliseconds(0), 0, 0},
               {std::chrono::milliseconds(40), 0x00, 0x04},
               {std::chrono::milliseconds(5009), 0x01, 0xF4},
               {std::chrono::milliseconds(99999), 0x0F, 0xFF},
               {std::chrono::milliseconds(-20), 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max.count());
    Framer f(5, 1, 0, c.max);
    auto pkts = f.Packets(std::vector<uint8_t>{0, 0, 0, 1, 0x41, 1, 2, 3}, nanoseconds(0));
    ASSERT_EQ(pkts.size(), 1u);
    // 0x52 is extension ID 5 with a length field of 2, which means three data bytes: 12 bits of
    // least delay, then 12 bits of most delay. The high half of b1 therefore still belongs to the
    // least delay.
    const std::vector<uint8_t> ext{0xBE, 0xDE, 0, 1, 0x52, 0, c.b1, c.b2};
    EXPECT_EQ(std::vector<uint8_t>(pkts[0].begin() + 12, pkts[0].begin() + 20), ext);
  }
}

TEST(Framer, SplitsAccessUnitIntoMTUSizedPacketsWithOneTimestamp) {
  for (uint8_t playout : {uint8_t(0), uint8_t(5), uint8_t(15)}) {
    SCOPED_TRACE(int(playout));
    Framer f(playout, 65534, 100);
    auto sps = NAL(0x67, 12), pps = NAL(0x68, 4), idr = NAL(0x65, 5000);
    std::vector<uint8_t> au{0, 0, 0, 1, 0x09, 0xF0};  // access unit delimiter: dropped
    for (auto* n : {&sps, &pps, &idr}) {
      au.insert(au.end(), {0, 0, 0, 1});
      au.insert(au.end(), n->begin(), n->end());
    }
    auto pkts = f.Packets(au, nanoseconds(1000000000));
    // One packet each for the SPS and PPS, and at least five for the 5000-byte slice.
    ASSERT_GE(pkts.size(), 7u);
    for (size_t i = 0; i < pkts.size(); ++i) {
      auto& p = pkts[i];
      EXPECT_LE(p.size(), kMTU);
      EXPECT_EQ(p[0] >> 6, 2);
      // One second at RTP's 90 kHz video clock is 90000 ticks, plus the offset of 100 given to the
      // constructor.
      EXPECT_EQ(TS(p), 90000u + 100u);
      EXPECT_EQ(Seq(p), uint16_t(65534 + i));  // wraps past 65535
      // The marker ends the access unit, not each NAL unit, so the packets of the SPS and PPS must
      // not have it.
      EXPECT_EQ(Marker(p), i + 1 == pkts.size());
      bool wantExt = playout == 5;  // 15 is not a one-byte-header ID
      ASSERT_EQ(bool(p[0] & 0x10), wantExt);
      if (wantExt) {
        const std::vector<uint8_t> ext{0xBE, 0xDE, 0, 1, 0x52, 0, 0, 0};
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 20), ext);
      }
    }
    auto nals = Depacketize(pkts);
    ASSERT_EQ(nals.size(), 3u);
    EXPECT_EQ(nals[0], sps);
    EXPECT_EQ(nals[1], pps);
    EXPECT_EQ(nals[2], idr);
    // The next frame continues the sequence.
    auto next = f.Packets(std::vector<uint8_t>{0, 0, 1, 0x41, 1, 2}, nanoseconds(1033333333));
    // This unit follows a three-byte start code, where the first access unit used four-byte ones;
    // both forms must be split.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(Seq(next[0]), uint16_t(65534 + pkts.size()));
    EXPECT_TRUE(Marker(next[0]));
  }
}

// VP8 frames (RFC 7741): each packet has a descriptor with a 15-bit picture ID, the first
// one of a frame marks its start, the last has the marker; the ID counts frames and wraps.
TEST(Framer, PacketizesVP8FramesWithPictureIDs) {
  for (uint8_t playout : {uint8_t(0), uint8_t(5)}) {
    SCOPED_TRACE(int(playout));
    Framer f(playout, 10, 0);
    f.SetCodec(media::Codec::kVP8);
    std::vector<uint8_t> key(3000);
    for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 13 + 5);
    key[0] = 0x50;  // frame tag: a key frame
    std::vector<uint8_t> small{0x51, 1, 2, 3};
    for (int frame = 0; frame < 3; frame++) {
      const auto& data = frame == 0 ? key : small;
      auto pkts = f.Packets(data, nanoseconds(int64_t(frame) * 33333333));
      ASSERT_EQ(pkts.size(), frame == 0 ? 3u : 1u);
      std::vector<uint8_t> joined;
      for (size_t i = 0; i < pkts.size(); i++) {
        const auto& p = pkts[i];
        EXPECT_LE(p.size(), kMTU);
        EXPECT_EQ(Marker(p), i + 1 == pkts.size());
        EXPECT_EQ(TS(p), TS(pkts[0]));
        size_t at = PayloadStart(p);
        // The descriptor takes four bytes, and at least one byte of frame data must follow it.
        ASSERT_GT(p.size(), at + 4);
        EXPECT_EQ(p[at], i == 0 ? 0x90 : 0x80) << i;  // X, S on the first, partition 0
        EXPECT_EQ(p[at + 1], 0x80);                   // I
        EXPECT_EQ(((p[at + 2] & 0x7F) << 8) | p[at + 3], frame);
        EXPECT_TRUE(p[at + 2] & 0x80);  // the 15-bit form
        joined.insert(joined.end(), p.begin() + at + 4, p.end());
      }
      EXPECT_EQ(joined, data);
    }
  }
  // Extension ID 0 leaves the extension out, so the descriptor starts at byte 12 and the picture
  // ID is in bytes 14 and 15.
  Framer w(0, 0, 0);
  w.SetCodec(media::Codec::kVP8);
  std::vector<uint8_t> tiny{0x51, 0};
  std::vector<uint8_t> last;
  // The loop runs 32769 times: the first frame has ID 0, the 32768th has 32767, and the last one
  // wraps.
  for (int i = 0; i <= 0x8000; i++) last = w.Packets(tiny, nanoseconds(i))[0];
  EXPECT_EQ(((last[14] & 0x7F) << 8) | last[15], 0);  // 32768 frames later: back to 0
}

// Width and height are little-endian with the size in the low 14 bits: 0x4500 & 0x3FFF = 1280 and
// 0x42D0 & 0x3FFF = 720. The rejected inputs are an inter frame (bit 0 of the tag set), a broken
// start code in bytes 3 to 5, and a header one byte short of the ten it needs.
TEST(VP8PictureSize, ReadsKeyFrameHeadersOnly) {
  // Frame tag (key frame), start code, 1280 x 720 with scaling bits set above the size.
  std::vector<uint8_t> key{0x50, 0x2a, 0x01, 0x9d, 0x01, 0x2a, 0x00, 0x45, 0xD0, 0x42};
  auto sz = VP8PictureSize(key);
  ASSERT_TRUE(sz.has_value());
  EXPECT_EQ(sz->width, 1280);
  EXPECT_EQ(sz->height, 720);
  auto via = KeyframePictureSize(media::Codec::kVP8, key);
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ(via->width, 1280);
  auto delta = key;
  delta[0] |= 1;
  EXPECT_FALSE(VP8PictureSize(delta).has_value());
  auto bad = key;
  bad[4] = 0;
  EXPECT_FALSE(VP8PictureSize(bad).has_value());
  EXPECT_FALSE(VP8PictureSize(std::vector<uint8_t>(key.begin(), key.begin() + 9)).has_value());
  EXPECT_FALSE(KeyframePictureSize(media::Codec::kH264, key).has_value());
}

TEST(Framer, RebaseStampsNewSourceOneFrameAfterTheLast) {
  Framer f(0, 1, 0xFFFFFF00);  // the offset makes timestamps wrap
  std::vector<uint8_t> au{0, 0, 1, 0x41, 9, 9};
  auto a = f.Packets(au, nanoseconds(5000000000));
  f.Packets(au, nanoseconds(5033333333));
  auto b = f.Packets(au, nanoseconds(5066666666));
  f.Rebase();
  auto c = f.Packets(au, nanoseconds(42));  // the new source's clock starts elsewhere
  auto d = f.Packets(au, nanoseconds(42 + 33333333));
  // Unsigned subtraction gives the right distance even across a wrap. One frame of 33333333 ns is
  // just under 3000 ticks, so rounding may give 2999.
  uint32_t gap = TS(c[0]) - TS(b[0]);
  EXPECT_TRUE(gap == 2999 || gap == 3000) << gap;
  EXPECT_EQ(TS(d[0]) - TS(c[0]), 3000u);
  EXPECT_EQ(TS(a[0]), RTPTimestamp(nanoseconds(5000000000), 0xFFFFFF00));
  EXPECT_EQ(RTPTimestamp(nanoseconds(1000000000), 0), 90000u);
  EXPECT_EQ(RTPTimestamp(nanoseconds(1500000000), 10), 135010u);
}

// Without a given offset each Framer picks its own. Three are compared so that one chance match
// between two of them does not fail the test.
TEST(Framer, RandomOffsetsDiffer) {
  Framer a(0), b(0), c(0);
  EXPECT_FALSE(a.Offset() == b.Offset() && b.Offset() == c.Offset());
}

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> v;
  // Takes two digits per byte; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return v;
}

// Parameter sets as x264 writes them: cropping of a height or width that is not a multiple of
// 16, emulation prevention bytes, the high profiles' extra fields, 4:4:4 cropping units.
TEST(SPSPictureSize, ReadsTheCroppedSizeOfRealParameterSets) {
  struct Case {
    const char* sps;
    int w, h;
  } cases[] = {
      {"67640028acd940780227e5c044000003000400000300f03c60c658", 1920, 1080},
      {"6742c01fd9005005bb0110000003001000000303c0f1832480", 1280, 720},
      {"674d4020eca02b030f378088000003000800000301e078c18cb0", 1366, 768},
      {"67f4001e919b281405ff138088000003000800000301e078b16cb0", 640, 360},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sps);
    std::vector<uint8_t> au{0, 0, 0, 1};
    auto sps = Hex(c.sps);
    au.insert(au.end(), sps.begin(), sps.end());
    // Two more NAL units follow the parameter set, so the reader has to end it at the next start
    // code.
    for (uint8_t b : {0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84}) au.push_back(b);
    auto got = SPSPictureSize(au);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
    // Cut short anywhere, it is unreadable rather than a wrong size.
    for (size_t n = 5; n + 4 < sps.size(); ++n) {
      std::vector<uint8_t> cut{0, 0, 1};
      cut.insert(cut.end(), sps.begin(), sps.begin() + long(n));
      auto part = SPSPictureSize(cut);
      // A cut that falls after the size and cropping fields may still give a size, but then it
      // must be the right one.
      EXPECT_TRUE(!part || (part->width == c.w && part->height == c.h)) << n;
    }
  }
  EXPECT_FALSE(SPSPictureSize(std::vector<uint8_t>{0, 0, 1, 0x41, 1, 2}));  // no SPS
}

// The cap scales with the square root of the area relative to 1920 x 1080: 1280 x 720 has 4/9 of
// the area, so 2/3 of 5000000 is left. Larger pictures do not raise it, and an area of 0 leaves it
// alone. For 160 x 90 the factor is 1/12, which would give about 208333, so the minimum applies.
TEST(BitrateFollower, CapShrinksWithThePicturesArea) {
  EXPECT_EQ(CapForPicture(kQualityBalanced, 0), kQualityBalanced);
  EXPECT_EQ(CapForPicture(kQualityBalanced, 1920 * 1080), kQualityBalanced);
  EXPECT_EQ(CapForPicture(kQualityBalanced, 3840 * 2160), kQualityBalanced);
  EXPECT_EQ(CapForPicture(kQualityBalanced, 1280 * 720), 3333333);
  EXPECT_EQ(CapForPicture(kQualitySpeed, 160 * 90), kMinVideoBitrate);
}

// Between floor and cap the expected rate is 84 % of the estimate: 2500000 gives 2100000. A small
// change is held back: 2400000 would give 2016000, only 4 % lower. At the edge, 2100000 gives
// 1764000, exactly 105 % of 1680000, which is not yet enough, while 1765008 is. A fixed quality
// ignores the estimate.
TEST(BitrateFollower, FollowsNinetyPercentWithinCapFloorAndHysteresis) {
  struct Step {
    Quality q;
    int64_t estimate;
    int64_t want;  // 0 = unchanged
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t applied = 0;  // what the encoder was opened at
  };
  Quality best{kQualityBest, false}, speed{kQualitySpeed, true};
  std::vector<Case> cases = {
      {"default",
       {{kDefaultQuality, 2500000, 2100000},
        {kDefaultQuality, 2400000, 0},
        {kDefaultQuality, 3000000, 2520000}}},
      {"best fixed", {{best, 300000, 10000000}, {best, 20000000, 0}}},
      {"speed cap", {{speed, 10000000, 2500000}}},
      {"floor", {{kDefaultQuality, 100000, 250000}}},
      {"edge 105%",
       {{kDefaultQuality, 2000000, 1680000},
        {kDefaultQuality, 2100000, 0},
        {kDefaultQuality, 2101200, 1765008}}},
      {"opened at the rate",
       {{kDefaultQuality, 2500000, 0},
        {kDefaultQuality, 2400000, 0},
        {kDefaultQuality, 3000000, 2520000}},
       2100000},
      {"opened elsewhere", {{kDefaultQuality, 2500000, 2100000}}, 6000000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One follower serves all steps of a case, because each step is judged against the rate last
    // applied. Starting at 0 makes the first step give a rate.
    BitrateFollower f(c.applied);
    for (auto& s : c.steps) EXPECT_EQ(f.Adjust(s.q, s.estimate), s.want);
  }
}

TEST(BitrateFollower, LoopSetsEncoderAndStopsOnSignal) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Event stop;
  std::atomic<int64_t> estimate{2500000}, target{0};
  std::atomic<int> sets{0}, last{0};
  FollowHooks h;
  h.quality = [] { return kDefaultQuality; };
  h.estimate = [&] { return estimate.load(); };
  h.setBitrate = [&](int r) {
    last = r;
    ++sets;
  };
  h.storeTarget = [&](int64_t t) { target = t; };
  // The hooks refer to this function's locals, so the thread must be joined before they go away.
  // ctx is copied into the lambda.
  std::thread th([&, ctx = ctx] { FollowBitrate(ctx, stop, h); });
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 400 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checks once more after the last sleep, so a change that arrives at the very end of the 4 s
    // still counts.
    return pred();
  };
  EXPECT_TRUE(waitFor([&] { return target.load() == 2100000; }));
  // Read without waiting once the target shows up, which relies on the loop calling setBitrate
  // before storeTarget.
  EXPECT_EQ(last.load(), 2100000);
  estimate = 5000000;
  EXPECT_TRUE(waitFor([&] { return target.load() == 4200000; }));
  // Rounds that leave the rate unchanged must not call setBitrate, so two rates mean exactly two
  // calls.
  EXPECT_EQ(sets.load(), 2);
  estimate = 1000000;  // falls are followed without waiting for the rise interval
  EXPECT_TRUE(waitFor([&] { return target.load() == 840000; }));
  EXPECT_EQ(sets.load(), 3);
  // The event alone has to end the loop; the context is cancelled only after the join.
  stop.Set();
  th.join();
  cancel();
}

}  // namespace
}  // namespace host
