// Still-screen refinement: the schedule on its own, then the encoder refining a screen of
// text in synthetic time, its output decoded with libavcodec and compared with the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../rtc/glib_lsan.h"  // the VP8 cases load GStreamer
#include "h264_check.h"
#include "media/native/refiner.h"
#include "media/native/stream_encoder.h"
#include "text_screen.h"

namespace {

using media::Refiner;

constexpr int kFPS = 30;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kTick = kSecond / kFPS;

// ---- The schedule -------------------------------------------------------------------------

// A coarse picture is refined a step per frame interval (the first after the quiet time) at a
// quantizer falling by kStepQp down to the floor, and once its reconstruction is exact no
// further step is wanted.
TEST(Refiner, StepsDownAFrameApartAndStopsWhenExact) {
  Refiner r(kFPS);
  EXPECT_EQ(r.DueAt(0), -1) << "nothing coded yet";
  r.Changed(1000, {40, 28, 36});
  ASSERT_TRUE(r.Refining());
  EXPECT_EQ(r.DueAt(0), 1000 + Refiner::kQuietUs);
  int64_t now = 1000 + Refiner::kQuietUs;
  std::vector<int> qps;
  double psnr = 30;
  while (r.DueAt(0) >= 0 && qps.size() < 20) {
    EXPECT_EQ(r.DueAt(0), now);
    int qp = r.NextQp();
    qps.push_back(qp);
    psnr += 5;
    r.Refined(now, {qp, psnr, psnr});
    if (r.DueAt(0) >= 0) {
      EXPECT_EQ(r.DueAt(0), now + kTick) << "a frame interval apart";
    }
    now += kTick;
  }
  // 34, 28, 22, 18 and then at 18 until the reconstruction passes kDoneDb.
  ASSERT_GE(qps.size(), 4u);
  EXPECT_EQ(std::vector<int>(qps.begin(), qps.begin() + 4), (std::vector<int>{34, 28, 22, 18}));
  EXPECT_GE(psnr, Refiner::kDoneDb);
  EXPECT_LT(psnr, Refiner::kDoneDb + 5) << "went on after it was exact";
  EXPECT_FALSE(r.Refining());
}

// An encoder that does not measure its reconstruction (PSNR below 0, as VP8's): the steps go
// down to the floor and end kUnmeasuredFloorSteps steps there, however much each costs.
TEST(Refiner, UnmeasuredStepsEndAtTheFloor) {
  Refiner r(kFPS);
  r.SetStepBudget(4000);
  r.Changed(0, {51, -1, -1, 30000});
  ASSERT_TRUE(r.Refining());
  std::vector<int> qps;
  int64_t now = Refiner::kQuietUs;
  while (r.Refining() && qps.size() < 40) {
    qps.push_back(r.NextQp());
    r.Refined(now, {r.NextQp(), -1, -1, 8000});
    now += kTick;
  }
  EXPECT_EQ(qps, (std::vector<int>{45, 39, 33, 27, 21, 18, 18, 18, 18, 18, 18, 18, 18}));
  EXPECT_EQ(r.DueAt(0), -1);
}

// What ends refinement, and what does not.
TEST(Refiner, WhatEndsIt) {
  struct Case {
    std::string name;
    Refiner::Result changed;
    std::vector<Refiner::Result> steps;  // repeated, the last one, up to the bound
    int wantSteps;                       // steps taken before it ended; 0: never started
  };
  const double good = Refiner::kDoneDb + 1, poor = Refiner::kDoneDb - 10;
  const int floor = Refiner::kFloorQp;
  std::vector<Case> cases = {
      {"a change coded exactly needs nothing", {20, good, good}, {}, 0},
      // A small region opened at a coarse quantizer on an exact screen: the frame's PSNR is
      // high, its quantizer is not.
      {"a coarse frame with a high PSNR is refined",
       {34, good, good},
       {{28, good, good}, {22, good, good}},
       2},
      {"chroma counts as much as luma",
       {40, good, poor},
       {{34, good, good}, {28, good, poor}, {22, good, good}},
       3},
      // Stalled at the floor: kStallSteps steps at it that gained nothing end it.
      {"stalls at the floor", {24, poor, poor}, {{floor, poor, poor}}, 1 + Refiner::kStallSteps},
      // Steps above the floor that gain nothing do not count: the VBV may have held them.
      {"no gain above the floor goes on",
       {46, poor, poor},
       {{40, poor, poor},
        {34, poor, poor},
        {28, poor, poor},
        {22, poor, poor},
        {floor, poor, poor}},
       5 + Refiner::kStallSteps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Refiner r(kFPS);
    int64_t now = 0;
    r.Changed(now, c.changed);
    int steps = 0;
    while (r.DueAt(0) >= 0 && steps < Refiner::kMaxSteps + 5) {
      now = r.DueAt(0);
      const auto& s = c.steps[std::min<size_t>(size_t(steps), c.steps.size() - 1)];
      r.Refined(now, s);
      steps++;
    }
    EXPECT_EQ(steps, c.wantSteps);
  }
  // Figures that pass in a step that filled the budget: some rows may have been held coarser
  // than asked; the next step, which finds little left, ends it.
  {
    Refiner r(kFPS);
    const size_t budget = 4000;
    r.SetStepBudget(budget);
    r.Changed(0, {30, 25, 25});
    const double good = Refiner::kDoneDb + 1;
    r.Refined(r.DueAt(0), {floor, good, good, budget});
    EXPECT_TRUE(r.Refining());
    r.Refined(r.DueAt(0), {floor, good, good, budget / 10});
    EXPECT_FALSE(r.Refining());
    // A coarse picture whose steps fill the budget and gain nothing is held back by the VBV,
    // not finished: it goes on, up to the bound. Near the screen, the same steps end it (what
    // is left is grain).
    for (double psnr : {30.0, Refiner::kNearDb + 1}) {
      SCOPED_TRACE(psnr);
      r.Changed(0, {30, 25, 25});
      int steps = 0;
      while (r.DueAt(0) >= 0 && steps < 1000) {
        r.Refined(r.DueAt(0), {floor, psnr, psnr, budget});
        steps++;
      }
      if (psnr < Refiner::kNearDb) {
        EXPECT_EQ(steps, Refiner::kMaxSteps);
      } else {
        EXPECT_EQ(steps, Refiner::kStallSteps + 1);
      }
    }
  }
  // A few steps that gain nothing among steps that do (the VBV holding some) do not end it.
  {
    Refiner r(kFPS);
    r.Changed(0, {24, 30, 30});
    double psnr = 30;
    for (int i = 0; i < 3 * Refiner::kStallSteps; i++) {
      ASSERT_GE(r.DueAt(0), 0) << "ended at step " << i;
      if (i % 4 == 3) psnr += 1;
      r.Refined(r.DueAt(0), {floor, psnr, psnr});
    }
  }
  // Whatever the figures say, a still picture takes at most kMaxSteps: one that gains a
  // little all the time never stops by itself.
  Refiner r(kFPS);
  r.Changed(0, {30, 20, 20});
  int steps = 0;
  double psnr = 20;
  while (r.DueAt(0) >= 0 && steps < 1000) {
    psnr += 1.5 * Refiner::kMinGainDb / Refiner::kStallSteps;
    r.Refined(r.DueAt(0), {r.NextQp(), psnr, psnr});
    steps++;
  }
  EXPECT_EQ(steps, Refiner::kMaxSteps);
}

// A step waits for the budget as well as for its time, and a change during refinement starts
// it over: the next step waits the quiet time after the change and starts from the change's
// quantizer.
TEST(Refiner, WaitsForTheBudgetAndAChangeStartsOver) {
  Refiner r(kFPS);
  r.Changed(0, {45, 25, 30});
  EXPECT_EQ(r.DueAt(0), Refiner::kQuietUs);
  EXPECT_EQ(r.DueAt(400000), 400000) << "the budget has not drained";
  r.Refined(400000, {39, 30, 33});
  r.Refined(400000 + kTick, {33, 34, 36});
  ASSERT_TRUE(r.Refining());
  EXPECT_EQ(r.NextQp(), 27);
  const int64_t change = 400000 + kTick + 10000;  // before the next step was due
  r.Changed(change, {36, 24, 30});
  EXPECT_EQ(r.Steps(), 0);
  EXPECT_EQ(r.DueAt(0), change + Refiner::kQuietUs);
  EXPECT_EQ(r.NextQp(), 30);
  r.Reset();
  EXPECT_EQ(r.DueAt(0), -1);
  // With a step budget, a step is followed after what it cost at kBudgetShare of the budget.
  const size_t budget = 4000;
  r.SetStepBudget(budget);
  r.Changed(0, {45, 25, 30});
  r.Refined(Refiner::kQuietUs, {39, 30, 33, 2 * budget});
  EXPECT_EQ(r.DueAt(0), Refiner::kQuietUs + int64_t(2 / Refiner::kBudgetShare * kTick));
  r.Refined(r.DueAt(0), {33, 32, 34, budget / 4});
  EXPECT_EQ(r.DueAt(0), Refiner::kQuietUs + int64_t(2 / Refiner::kBudgetShare * kTick) + kTick);
}

// ---- The encoder refining a real picture --------------------------------------------------

double Psnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int x, int y, int w,
            int h) {
  double se = 0;
  for (int r = y; r < y + h; r++) {
    for (int c = x; c < x + w; c++) {
      int d = int(a[size_t(r) * strideA + c]) - int(b[size_t(r) * strideB + c]);
      se += d * d;
    }
  }
  double mse = se / (double(w) * h);
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Sent {
  int64_t us;
  size_t bytes;
  bool refinement;
};

// The capture layer's loop for a still screen in synthetic time: at each frame interval a
// refinement step runs when one is due; Change puts a new picture on the screen and encodes
// it. Every access unit is decoded, so `shown` is what a viewer shows.
struct StillScreen {
  StillScreen(int bitrate, int w = 1280, int h = 720, media::Codec codec = media::Codec::kH264)
      : screen(w, h),
        enc(kFPS, bitrate, 0, codec),
        bitrate(bitrate),
        dec(codec == media::Codec::kVP8) {}

  void Change() {
    screen.Convert(&pic);
    ASSERT_TRUE(enc.Encode(pic, now, Sink(false)));
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().us, now) << "the change was not encoded at once";
  }

  // Runs refinement until untilUs.
  void Run(int64_t untilUs) {
    for (; now < untilUs; now += kTick) {
      int64_t due = enc.RefineDueAt();
      if (due >= 0 && now >= due) {
        size_t before = sent.size();
        EXPECT_TRUE(enc.Refine(pic, now, Sink(true)));
        EXPECT_EQ(sent.size(), before + 1);
      } else {
        EXPECT_FALSE(enc.Refine(pic, now, Sink(true))) << "a step before it was due";
      }
    }
    now = untilUs;
  }

  media::H264Encoder::Output Sink(bool refinement) {
    return [this, refinement](const uint8_t* d, size_t n, bool, int64_t) {
      sent.push_back({now, n, refinement});
      ASSERT_TRUE(dec.Decode(std::vector<uint8_t>(d, d + n), &shown));
    };
  }

  double ShownY(int x, int y, int w, int h) const {
    return Psnr(shown.y.data(), shown.width, pic.Y(), pic.StrideY(), x, y, w, h);
  }
  double ShownY() const { return ShownY(0, 0, pic.width, pic.height); }
  double ShownC() const {
    int w = pic.width / 2, h = pic.height / 2;
    return std::min(Psnr(shown.u.data(), w, pic.U(), pic.StrideUV(), 0, 0, w, h),
                    Psnr(shown.v.data(), w, pic.V(), pic.StrideUV(), 0, 0, w, h));
  }
  // Bits sent in [fromUs, toUs).
  double Bits(int64_t fromUs, int64_t toUs) const {
    double bits = 0;
    for (const auto& s : sent) {
      if (s.us >= fromUs && s.us < toUs) bits += double(s.bytes) * 8;
    }
    return bits;
  }

  media_test::TextScreen screen;
  media::StreamEncoder enc;
  int bitrate;
  media::I420 pic;
  media_test::Decoder dec;
  media_test::Planes shown;
  std::vector<Sent> sent;
  int64_t now = 0;
};

// A screen of text shown at a rate far below what it needs: the first picture is coarse,
// refinement brings it to within 45 dB in luma and 42 dB in chroma of the screen, and then
// stops: the last second sends nothing. Any half second of it stays within the budget
// (what the frame dropper lets through at most: the rate plus its allowance).
TEST(StillRefinement, AStillScreenBecomesExactThenNothingIsSent) {
  struct Case {
    int bitrate;
    int density;
  } cases[] = {{1000000, 30}, {1000000, 60}, {4000000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitrate) + " bit/s, density " + std::to_string(c.density));
    StillScreen s(c.bitrate);
    s.screen.Text(1, c.density);
    s.Change();
    const double first = s.ShownY();
    if (c.bitrate == 1000000) {
      EXPECT_LT(first, 40) << "the first picture was not coarse";
    }
    s.Run(5 * kSecond);
    EXPECT_GE(s.ShownY(), 45);
    EXPECT_GE(s.ShownC(), 42);
    EXPECT_EQ(s.enc.RefineDueAt(), -1) << "still refining after 5 s";
    EXPECT_EQ(s.Bits(4 * kSecond, 5 * kSecond), 0) << "a refined screen still sends";
    size_t steps = 0;
    double refineBits = 0, lastBits = 0;
    int64_t from = -1, to = 0;
    for (const auto& f : s.sent) {
      if (!f.refinement) continue;
      steps++;
      refineBits += double(f.bytes) * 8;
      lastBits = double(f.bytes) * 8;
      if (from < 0) from = f.us;
      to = f.us;
    }
    EXPECT_GT(steps, 0u);
    // Refinement alone keeps to its share of the budget (the last step's cost falls after
    // the span).
    EXPECT_LE(refineBits - lastBits,
              Refiner::kBudgetShare * c.bitrate * double(to - from + kTick) / kSecond)
        << steps << " steps";
    const double allowance = c.bitrate * media::FrameDropper::kAllowanceMs / 1000.0;
    for (int64_t t = 0; t < 4 * kSecond; t += kTick) {
      double bits = s.Bits(t, t + kSecond / 2);
      EXPECT_LE(bits, c.bitrate * 0.5 + allowance) << "half a second from " << t << " us";
    }
  }
}

// Once refined, a still screen sends its picture again unchanged every kKeepAliveUs, as a
// small frame that is no key frame and leaves the picture as it was, and refinement does
// not start over for it.
TEST(StillRefinement, ARefinedScreenIsKeptAliveWithSmallFrames) {
  StillScreen s(2000000);
  s.screen.Text(1, 60);
  s.Change();
  s.Run(4 * kSecond);
  ASSERT_EQ(s.enc.RefineDueAt(), -1);
  const double refinedY = s.ShownY();
  const int64_t last = s.sent.back().us;
  EXPECT_EQ(s.enc.KeepAliveDueAt(), last + media::StreamEncoder::kKeepAliveUs);
  EXPECT_EQ(s.enc.StillDueAt(), s.enc.KeepAliveDueAt());
  size_t before = s.sent.size();
  int keys = 0;
  auto sink = [&](const uint8_t* d, size_t n, bool key, int64_t) {
    keys += key;
    s.sent.push_back({s.now, n, false});
    ASSERT_TRUE(s.dec.Decode(std::vector<uint8_t>(d, d + n), &s.shown));
  };
  // Each comes at the first frame tick past its time, so five fit in 11 s.
  const int64_t end = last + 11 * kSecond;
  for (s.now = last + kTick; s.now < end; s.now += kTick) {
    bool due = s.now >= s.enc.KeepAliveDueAt();
    EXPECT_EQ(s.enc.KeepAlive(s.pic, s.now, sink), due) << "at " << s.now;
  }
  EXPECT_EQ(s.sent.size() - before, size_t(10 * kSecond / media::StreamEncoder::kKeepAliveUs));
  // Small beside a frame interval's budget (8.3 kB here); how small depends on the slices
  // x264 cuts the picture into (one per core) and what refinement left at its floor.
  size_t total = 0;
  for (size_t i = before; i < s.sent.size(); i++) {
    EXPECT_LT(s.sent[i].bytes, 4000u) << i;
    total += s.sent[i].bytes;
  }
  EXPECT_LT(total, 8000u);
  EXPECT_EQ(keys, 0);
  EXPECT_EQ(s.enc.RefineDueAt(), -1) << "refinement started over";
  EXPECT_GE(s.ShownY(), refinedY - 0.1);
}

// VP8 (a viewer without H.264) has no measure of its reconstruction, so refinement steps
// down to its floor and stops once the steps cost little: the coarse first picture of a text
// screen still becomes sharp, refinement ends within seconds, and then nothing is sent.
TEST(StillRefinement, AStillScreenInVP8IsRefinedThenNothingIsSent) {
  StillScreen s(1000000, 1280, 720, media::Codec::kVP8);
  s.screen.Text(1, 60);
  s.Change();
  const double first = s.ShownY();
  s.Run(5 * kSecond);
  EXPECT_GE(s.ShownY(), first + 6) << "first " << first;
  EXPECT_GE(s.ShownY(), 40);
  EXPECT_GE(s.ShownC(), 38);
  EXPECT_EQ(s.enc.RefineDueAt(), -1) << "still refining after 5 s";
  EXPECT_EQ(s.Bits(4 * kSecond, 5 * kSecond), 0) << "a refined screen still sends";
  const double allowance = 1000000 * media::FrameDropper::kAllowanceMs / 1000.0;
  for (int64_t t = 0; t < 4 * kSecond; t += kTick)
    EXPECT_LE(s.Bits(t, t + kSecond / 2), 1000000 * 0.5 + allowance) << "from " << t << " us";
  for (const auto& f : s.sent) EXPECT_LE(double(f.bytes) * 8, 1000000 / 2.0) << f.us;
}

// A change while refinement runs is encoded at once and is not held back by it: it is not
// skipped, and it comes out about as good as the same change on a stream that was idle
// instead. Refinement then starts over for the new picture and makes that one exact.
TEST(StillRefinement, AChangeGoesFirstAndRefinementStartsOver) {
  const int bitrate = 1000000;
  // The reference: the change after a second of an idle stream.
  StillScreen idle(bitrate);
  idle.screen.Text(1, 60);
  idle.Change();
  idle.now = kSecond;  // without refinement
  idle.screen.Text(2, 60);
  idle.Change();
  const double idleY = idle.ShownY();

  StillScreen s(bitrate);
  s.screen.Text(1, 60);
  s.Change();
  // Into refinement, not through it.
  s.Run(Refiner::kQuietUs + 5 * kTick);
  ASSERT_TRUE(s.enc.refiner().Refining());
  ASSERT_GT(s.enc.refiner().Steps(), 0);
  EXPECT_FALSE(s.enc.Skip(s.now)) << "refinement made the dropper skip a change";
  s.screen.Text(2, 60);
  s.Change();
  EXPECT_GE(s.ShownY(), idleY - 2) << "idle stream: " << idleY;
  EXPECT_EQ(s.enc.refiner().Steps(), 0);
  EXPECT_GE(s.enc.RefineDueAt(), s.now + Refiner::kQuietUs);
  s.Run(s.now + 4 * kSecond);
  EXPECT_GE(s.ShownY(), 45);
  EXPECT_EQ(s.enc.RefineDueAt(), -1);
}

// A large part of the screen changes at once on a slow link (a window of dense text opened):
// it is coarse in the frame that brings it, and is not left so once the screen is still.
TEST(StillRefinement, ALargeChangeIsNotLeftCoarse) {
  StillScreen s(1000000);
  s.screen.Text(1, 30);
  s.Change();
  s.Run(3 * kSecond);
  ASSERT_GE(s.ShownY(), 45);
  const int x = 0, y = 160, w = 640, h = 400;
  s.screen.Patch(x, y, w, h, 9);
  s.Change();
  EXPECT_LT(s.ShownY(x, y, w, h), 40) << "the change came out exact at once";
  s.Run(s.now + 3 * kSecond);
  // The patch is the densest text there is: at the floor quantizer it ends a little lower
  // than the screen as a whole.
  EXPECT_GE(s.ShownY(x, y, w, h), 43);
  EXPECT_GE(s.ShownY(), 45);
}

}  // namespace
