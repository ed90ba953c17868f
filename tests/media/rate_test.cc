// The encoder's rate control in synthetic time: a busy screen encoded at 30 frames a second
// the way the capture layer does it, checked second by second against the target; how large
// a frame may get; a change of target in the running stream; and the frame dropper's
// decisions on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/native/encoder_x264.h"
#include "media/native/frame_dropper.h"
#include "media/native/serial_queue.h"
#include "media/native/stream_encoder.h"

namespace {

constexpr int kFPS = 30;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kTick = kSecond / kFPS;

// A busy desktop, the same every run: blocks of random colours painted at random places, 30
// a frame, and a band of stripes scrolling along the bottom.
class BusyScreen {
 public:
  BusyScreen(int w, int h) {
    pic_.Resize(w, h);
    FillRGB(0, 0, w, h, 0x404040);
  }

  // Paints the next frame.
  const media::I420& Next() {
    const int w = pic_.width, h = pic_.height, bw = w / 12, bh = h / 12;
    for (int i = 0; i < 30; i++) {
      uint32_t c = rng_();
      int x = int(rng_() % unsigned(w - bw)), y = int(rng_() % unsigned(h - bh));
      FillRGB(x, y, bw, bh, c & 0xffffff);
    }
    const int band = h / 9 & ~1;
    for (int x = 0; x < w; x += 64) {
      bool light = ((x + frame_ * 16) & 64) != 0;
      FillRGB((x + frame_ * 8) % w, h - band, 32, band, light ? 0xf0f0f0 : 0x202020);
    }
    frame_++;
    return pic_;
  }

 private:
  // A solid rectangle of an RGB colour (0xRRGGBB), converted as the capture layer does
  // (BT.601, limited range).
  void FillRGB(int x, int y, int w, int h, uint32_t rgb) {
    int r = int(rgb >> 16 & 255), g = int(rgb >> 8 & 255), b = int(rgb & 255);
    Fill(x, y, w, h, uint8_t((66 * r + 129 * g + 25 * b + 128) / 256 + 16),
         uint8_t((-38 * r - 74 * g + 112 * b + 128) / 256 + 128),
         uint8_t((112 * r - 94 * g - 18 * b + 128) / 256 + 128));
  }

  // A solid rectangle (clipped on the right), at even coordinates for the chroma planes.
  void Fill(int x, int y, int w, int h, uint8_t Y, uint8_t U, uint8_t V) {
    x &= ~1;
    y &= ~1;
    w = std::min(w, pic_.width - x);
    for (int r = y; r < y + h; r++) std::memset(pic_.Y() + r * pic_.StrideY() + x, Y, size_t(w));
    for (int r = y / 2; r < (y + h) / 2; r++) {
      std::memset(pic_.U() + r * pic_.StrideUV() + x / 2, U, size_t(w / 2));
      std::memset(pic_.V() + r * pic_.StrideUV() + x / 2, V, size_t(w / 2));
    }
  }

  media::I420 pic_;
  std::mt19937 rng_{7};
  int frame_ = 0;
};

struct Encoded {
  int64_t us;
  size_t bytes;
  bool key;
};

// The capture layer's loop in synthetic time: a frame is due every 1/30 s; the screen
// changes whether or not it is taken; a skipped frame is neither captured nor encoded.
// threads: how many threads (and slices) share a frame; 0: as the machine chooses.
struct Loop {
  explicit Loop(int bitrate, int threads = 0, media::Codec codec = media::Codec::kH264)
      : screen(1280, 720), enc(kFPS, bitrate, threads, codec) {}

  // Runs until untilUs. before(t) runs ahead of each frame's decision.
  void Run(int64_t untilUs, const std::function<void(int64_t)>& before = nullptr) {
    for (; now < untilUs; now += kTick) {
      if (before) before(now);
      const media::I420& pic = screen.Next();
      if (enc.Skip(now)) {
        skipped++;
        continue;
      }
      ASSERT_TRUE(enc.Encode(pic, now, [&](const uint8_t*, size_t n, bool key, int64_t ts) {
        out.push_back({ts, n, key});
      }));
    }
  }

  // Bits sent in [fromUs, fromUs + 1 s).
  double SecondFrom(int64_t fromUs) const {
    double bits = 0;
    for (const auto& f : out) {
      if (f.us >= fromUs && f.us < fromUs + kSecond) bits += double(f.bytes) * 8;
    }
    return bits;
  }

  BusyScreen screen;
  media::StreamEncoder enc;
  std::vector<Encoded> out;
  int skipped = 0;
  int64_t now = 0;
};

// Where the encoder can hold the target by itself, every second after the first is within
// 10 % of it and no frame is skipped for it. Where even the highest quantizer gives more
// (300 kbit/s for this picture), the dropper holds the rate: seconds 1 to 5 together are not
// over the target by more than 10 %. Frames then come a few a second and each is a large
// share of a second's budget, so a single second can hold one frame more than the average;
// the bucket still bounds it at the target plus its allowance plus one frame. No frame, the
// first key frame included, takes half a second's budget. All of it holds whatever the
// number of threads sharing a frame (the machine's cores), and with the machine's own choice.
TEST(RateControl, EachSecondStaysNearTheTarget) {
  struct Case {
    int bitrate;
    bool dropping;
  } cases[] = {
      {300000, true},
      {1000000, false},
      {2000000, false},
      {5000000, false},
  };
  for (int threads : {0, 1, 2, 3, 4, 8})
    for (const auto& c : cases) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", " + std::to_string(c.bitrate));
      Loop loop(c.bitrate, threads);
      loop.Run(6 * kSecond);
      ASSERT_FALSE(loop.out.empty());
      EXPECT_TRUE(loop.out[0].key);
      EXPECT_EQ(loop.out[0].us, 0);
      size_t largest = 0;
      for (const auto& f : loop.out) {
        EXPECT_LE(double(f.bytes) * 8, c.bitrate / 2.0) << "frame at " << f.us << " us";
        largest = std::max(largest, f.bytes);
      }
      double total = 0;
      for (int s = 1; s < 6; s++) {
        double bits = loop.SecondFrom(s * kSecond), ratio = bits / c.bitrate;
        total += bits;
        if (!c.dropping) {
          EXPECT_TRUE(ratio >= 0.9 && ratio <= 1.1) << "second " << s << ": " << ratio;
        } else {
          double bound =
              c.bitrate * (1 + media::FrameDropper::kAllowanceMs / 1000.0) + double(largest) * 8;
          EXPECT_LE(bits, bound) << "second " << s << ": " << ratio;
        }
      }
      EXPECT_LE(total / 5 / c.bitrate, 1.1);
      if (c.dropping) {
        EXPECT_GT(loop.skipped, 0);
      } else {
        EXPECT_EQ(loop.skipped, 0);
      }
      for (size_t i = 1; i < loop.out.size(); i++) EXPECT_FALSE(loop.out[i].key) << i;
    }
}

// 4 Mbit/s, then 1 Mbit/s in the same stream: the second of the change is not over the new
// target by more than 10 %, and from the next one on each second is within 10 % of it.
TEST(RateControl, FollowsALowerTargetWithinASecond) {
  Loop loop(4000000);
  loop.Run(4 * kSecond);
  loop.enc.SetBitrate(1000000);
  loop.Run(8 * kSecond);
  for (int s = 1; s < 4; s++) {
    double ratio = loop.SecondFrom(s * kSecond) / 4000000;
    EXPECT_TRUE(ratio >= 0.9 && ratio <= 1.1) << "second " << s << ": " << ratio;
  }
  EXPECT_LE(loop.SecondFrom(4 * kSecond) / 1000000, 1.1);
  for (int s = 5; s < 8; s++) {
    double ratio = loop.SecondFrom(s * kSecond) / 1000000;
    EXPECT_TRUE(ratio >= 0.9 && ratio <= 1.1) << "second " << s << ": " << ratio;
  }
  for (size_t i = 1; i < loop.out.size(); i++) EXPECT_FALSE(loop.out[i].key) << i;
}

// 1 Mbit/s, then 4 Mbit/s in the same stream (a link that came back): the encoder uses the
// new target from the second after the change on, within 10 % of it. (In average-bitrate mode
// it took two to three seconds to come up: the picture stayed coarse that long.)
TEST(RateControl, FollowsAHigherTargetWithinASecond) {
  Loop loop(1000000);
  loop.Run(3 * kSecond);
  loop.enc.SetBitrate(4000000);
  loop.Run(7 * kSecond);
  EXPECT_LE(loop.SecondFrom(3 * kSecond) / 4000000, 1.1);
  for (int s = 4; s < 7; s++) {
    double ratio = loop.SecondFrom(s * kSecond) / 4000000;
    EXPECT_TRUE(ratio >= 0.9 && ratio <= 1.1) << "second " << s << ": " << ratio;
  }
  EXPECT_EQ(loop.skipped, 0);
}

// A long busy stream has one key frame, the first: the picture is refreshed a column at a time
// instead, so after the first second no frame stands out from the others (a key frame of
// this screen is several times the size of the frames around it, a stall on a slow link).
TEST(RateControl, NoKeyFrameSpikesInALongStream) {
  Loop loop(2000000);
  loop.Run(2 * media::StreamEncoder::kMaxRefreshIntervalUs + 2 * kSecond);
  size_t keys = 0, largest = 0;
  double total = 0;
  int counted = 0;
  for (const auto& f : loop.out) {
    keys += f.key;
    if (f.us < kSecond) continue;
    largest = std::max(largest, f.bytes);
    total += double(f.bytes);
    counted++;
  }
  EXPECT_EQ(keys, 1u);
  ASSERT_GT(counted, 0);
  EXPECT_LE(double(largest), 2.5 * total / counted) << "mean " << total / counted;
}

// While the dropper is skipping frames, a requested key frame still goes out at once, and
// it counts against the budget like any other frame.
TEST(RateControl, RequestedKeyFrameIsNeverSkipped) {
  Loop loop(300000);
  int64_t askedAt = -1;
  loop.Run(4 * kSecond, [&](int64_t t) {
    if (askedAt < 0 && t >= 2 * kSecond && loop.enc.Skip(t)) {
      askedAt = t;
      loop.enc.RequestKeyframe();
    }
  });
  ASSERT_GE(askedAt, 0) << "the dropper never skipped a frame";
  int keys = 0;
  bool answered = false;
  for (size_t i = 0; i < loop.out.size(); i++) {
    const auto& f = loop.out[i];
    if (f.us == askedAt) {
      answered = true;
      EXPECT_TRUE(f.key);
      EXPECT_LE(double(f.bytes) * 8, 300000 / 2.0);
      ASSERT_LT(i + 1, loop.out.size());
      // The next frame waits until the bucket has drained below its allowance again.
      EXPECT_GT(loop.out[i + 1].us, askedAt + kTick);
    }
    keys += f.key;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(keys, 2);
}

// VP8 for a browser without H.264, under the same rules: the first frame is the only key
// frame until one is asked for, each second is near the target (libvpx's constant-bitrate
// control over a short buffer, within 15 %), a change of target in the running stream is
// followed from the next second on, and no frame takes half a second's budget.
TEST(RateControl, VP8HoldsTheTargetAndTheKeyFrameRules) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Loop loop(2000000, threads, media::Codec::kVP8);
    loop.Run(4 * kSecond);
    ASSERT_FALSE(loop.out.empty());
    EXPECT_TRUE(loop.out[0].key);
    for (int s = 1; s < 4; s++) {
      double ratio = loop.SecondFrom(s * kSecond) / 2000000;
      EXPECT_TRUE(ratio >= 0.85 && ratio <= 1.15) << "second " << s << ": " << ratio;
    }
    loop.enc.SetBitrate(800000);
    loop.Run(8 * kSecond);
    EXPECT_LE(loop.SecondFrom(4 * kSecond) / 800000, 1.25);
    for (int s = 5; s < 8; s++) {
      double ratio = loop.SecondFrom(s * kSecond) / 800000;
      EXPECT_TRUE(ratio >= 0.85 && ratio <= 1.15) << "second " << s << ": " << ratio;
    }
    size_t before = loop.out.size();
    loop.enc.RequestKeyframe();
    loop.Run(9 * kSecond);
    ASSERT_GT(loop.out.size(), before);
    EXPECT_TRUE(loop.out[before].key);
    int keys = 0;
    for (const auto& f : loop.out) {
      keys += f.key;
      EXPECT_LE(double(f.bytes) * 8, (f.us < 4 * kSecond ? 2000000 : 800000) / 2.0)
          << "frame at " << f.us << " us";
    }
    EXPECT_EQ(keys, 2);
  }
}

TEST(FrameDropper, Decisions) {
  struct Step {
    enum { kEncoded, kDrop, kKeep, kRate } what;
    int64_t us;
    int64_t value;  // bytes encoded or new bitrate
    int64_t level;  // bits in the bucket afterwards
  };
  struct Case {
    const char* name;
    int bitrate;
    std::vector<Step> steps;
  } cases[] = {
      {"an empty bucket keeps every frame", 1000000, {{Step::kKeep, 0, 0, 0}}},
      {"up to 150 ms of the target ahead keeps frames",
       1000000,
       {{Step::kEncoded, 0, 18750, 150000}, {Step::kKeep, 0, 0, 150000}}},
      {"beyond it frames go until the bucket has drained back",
       1000000,
       {{Step::kEncoded, 0, 31250, 250000},
        {Step::kDrop, 33333, 0, 216667},
        {Step::kDrop, 66666, 0, 183334},
        {Step::kKeep, 100000, 0, 150000},
        {Step::kEncoded, 100000, 2500, 170000},
        {Step::kKeep, 120000, 0, 150000}}},
      {"the bucket never goes below empty",
       1000000,
       {{Step::kEncoded, 0, 1000, 8000}, {Step::kKeep, 5000000, 0, 0}}},
      {"a lower target keeps the same time's worth in the bucket",
       4000000,
       {{Step::kEncoded, 0, 100000, 800000},
        {Step::kDrop, 0, 0, 800000},
        {Step::kRate, 0, 1000000, 200000},
        {Step::kDrop, 0, 0, 200000},
        {Step::kKeep, 50000, 0, 150000}}},
      {"a higher target drains it faster",
       1000000,
       {{Step::kEncoded, 0, 25000, 200000},
        {Step::kRate, 0, 2000000, 200000},
        {Step::kKeep, 0, 0, 200000}}},
      {"a clock going back neither drains nor fills",
       1000000,
       {{Step::kEncoded, 500000, 31250, 250000},
        {Step::kDrop, 400000, 0, 250000},
        {Step::kDrop, 500000, 0, 250000},
        {Step::kKeep, 600000, 0, 150000}}},
      {"no target, no dropping",
       0,
       {{Step::kEncoded, 0, 1000000, 8000000},
        {Step::kKeep, 0, 0, 8000000},
        {Step::kRate, 0, -5, 8000000},
        {Step::kKeep, 0, 0, 8000000}}},
  };
  static_assert(media::FrameDropper::kAllowanceMs == 150, "the cases above assume 150 ms");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media::FrameDropper d(c.bitrate);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      switch (s.what) {
        case Step::kEncoded:
          d.Encoded(size_t(s.value), s.us);
          break;
        case Step::kDrop:
          // The capture thread's view of the same decision, taken before it.
          EXPECT_LT(s.us, d.ClearAt()) << "step " << i;
          EXPECT_TRUE(d.Drop(s.us)) << "step " << i;
          break;
        case Step::kKeep:
          EXPECT_GE(s.us, d.ClearAt()) << "step " << i;
          EXPECT_FALSE(d.Drop(s.us)) << "step " << i;
          break;
        case Step::kRate:
          d.SetBitrate(int(s.value));
          break;
      }
      EXPECT_EQ(d.LevelBits(), s.level) << "step " << i;
    }
  }
}

TEST(SerialQueue, NextTickKeepsThePhase) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const milliseconds interval(30);
  struct Case {
    const char* name;
    int endedMs;  // when the tick due at t0 ended
    int nextMs;   // when the next one is due
  } cases[] = {
      {"a quick tick: the next on the grid", 5, 30},
      {"late by less than an interval: the next at once, still on the grid", 40, 30},
      {"a whole interval missed: that tick is dropped", 65, 60},
      {"several missed: the grid point before the end", 130, 120},
      {"ending on a grid point: that one runs", 60, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = media::NextTick(t0, t0 + milliseconds(c.endedMs), interval);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(next - t0).count(), c.nextMs);
  }
}

}  // namespace
