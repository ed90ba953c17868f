// Full colour: when the stream encoder codes 4:4:4 and when 4:2:0, in synthetic time, with
// every access unit decoded by one libavcodec decoder throughout, as a viewer decodes the
// stream across each switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "h264_check.h"
#include "media/native/stream_encoder.h"
#include "text_screen.h"

namespace {

using media::Chroma;
using media::StreamEncoder;

constexpr int kFPS = 30;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kTick = kSecond / kFPS;

double Psnr(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) {
    int d = int(a[i]) - int(b[i]);
    se += d * d;
  }
  double mse = se / double(n);
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Out {
  int64_t us;
  size_t bytes;
  bool key;
  bool full;  // decoded as 4:4:4
};

// A screen handed to the encoder in 4:4:4 (as the capture layer does for a viewer that
// decodes it), changed and refined as the capture loop does.
struct Screen {
  Screen(int bitrate, bool allowed, int w, int h, Chroma taken = Chroma::k444)
      : text(w, h), enc(kFPS, bitrate), taken(taken) {
    enc.SetFullColour(allowed);
  }

  void Change(unsigned seed) {
    text.Text(seed, 60);
    text.Convert(&pic, taken);
    ASSERT_TRUE(enc.Encode(pic, now, Sink()));
  }
  // A small part of the screen changes (a word typed).
  void Type(unsigned seed) {
    text.Patch(40, 40, 120, 32, seed);
    text.Convert(&pic, taken);
    ASSERT_TRUE(enc.Encode(pic, now, Sink()));
  }
  void Refine(int64_t untilUs) {
    for (; now < untilUs; now += kTick) {
      int64_t due = enc.RefineDueAt();
      if (due >= 0 && now >= due) {
        EXPECT_TRUE(enc.Refine(pic, now, Sink()));
      }
    }
    now = untilUs;
  }
  media::H264Encoder::Output Sink() {
    return [this](const uint8_t* d, size_t n, bool key, int64_t) {
      ASSERT_TRUE(dec.Decode(std::vector<uint8_t>(d, d + n), &shown))
          << "frame " << out.size() << " did not decode";
      out.push_back({now, n, key, shown.full});
    };
  }
  int Keys(size_t from = 0) const {
    int n = 0;
    for (size_t i = from; i < out.size(); i++) n += out[i].key;
    return n;
  }
  double ShownY() const { return Psnr(shown.y, pic.Y(), size_t(pic.width) * pic.height); }
  // The weaker colour plane against the screen's own colour, pixel by pixel.
  double ShownC() const {
    if (!shown.full || pic.chroma != Chroma::k444) return 0;
    size_t n = size_t(pic.width) * pic.height;
    return std::min(Psnr(shown.u, pic.U(), n), Psnr(shown.v, pic.V(), n));
  }

  media_test::TextScreen text;
  StreamEncoder enc;
  Chroma taken;
  media::YUV pic;
  media_test::Decoder dec;
  media_test::Planes shown;
  std::vector<Out> out;
  int64_t now = 0;
};

// What a changed picture is coded as: 4:4:4 only for a viewer that takes it, from a picture
// taken in 4:4:4, at a rate that leaves room for it.
TEST(FullColour, ChangesAreCodedIn444OnlyWhereItPays) {
  struct Case {
    std::string name;
    bool allowed;
    Chroma taken;
    int bitrate;
    Chroma want;
  } cases[] = {
      {"viewer without 4:4:4", false, Chroma::k444, 20000000, Chroma::k420},
      {"picture taken in 4:2:0", true, Chroma::k420, 20000000, Chroma::k420},
      {"high rate", true, Chroma::k444, 20000000, Chroma::k444},
      {"at the threshold", true, Chroma::k444, StreamEncoder::kFullColourRate, Chroma::k444},
      {"low rate", true, Chroma::k444, 2000000, Chroma::k420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(c.bitrate, c.allowed, 640, 360, c.taken);
    s.Change(1);
    EXPECT_EQ(s.enc.Coding(), c.want);
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_TRUE(s.out[0].key);
    EXPECT_EQ(s.out[0].full, c.want == Chroma::k444);
    EXPECT_GE(s.ShownY(), 30) << "not the picture";
  }
}

// A still screen is refined in full colour where the rate affords the switch: the first
// 4:4:4 step is a key frame of the new stream, the decoder goes on across it, and the
// picture ends up close to the screen in its colour too, which no 4:2:0 picture of coloured
// text comes near (its colour planes have a quarter of the samples). Below the rate the
// stream stays in 4:2:0 (a key frame of the whole screen would cost seconds of a coarse
// picture there). Either way nothing more is sent once refined.
TEST(FullColour, AStillScreenIsRefinedIn444WhereTheRateAffordsTheSwitch) {
  for (int rate : {2000000, 6000000}) {
    SCOPED_TRACE(std::to_string(rate) + " bit/s while still");
    Screen s(2000000, true, 1280, 720);
    s.Change(1);
    ASSERT_EQ(s.enc.Coding(), Chroma::k420);
    s.enc.SetBitrate(rate);
    s.Refine(4 * kSecond);
    EXPECT_EQ(s.enc.RefineDueAt(), -1) << "still refining after 4 s";
    size_t sent = s.out.size();
    s.Refine(5 * kSecond);
    EXPECT_EQ(s.out.size(), sent) << "a refined screen still sends";
    if (rate < StreamEncoder::kFullColourRate) {
      EXPECT_EQ(s.enc.Coding(), Chroma::k420);
      EXPECT_EQ(s.Keys(), 1);
      EXPECT_GE(s.ShownY(), 45);
      continue;
    }
    EXPECT_EQ(s.enc.Coding(), Chroma::k444);
    EXPECT_EQ(s.Keys(), 2) << "the first picture and the switch";
    ASSERT_TRUE(s.shown.full);
    EXPECT_GE(s.ShownY(), 48);
    EXPECT_GE(s.ShownC(), 48);
  }
}

// A switch costs a key frame, so it does not follow every change: once in 4:4:4, a stream
// whose rate fell stays in it while the screen is still or typed on (and is refined in it);
// a second of continuous motion goes back to 4:2:0 (once), and at a rate that leaves room
// for it motion is coded in 4:4:4 again.
TEST(FullColour, SwitchesOnlyAfterSustainedMotionAndOnceEachWay) {
  Screen s(6000000, true, 640, 360);
  s.Change(1);
  ASSERT_EQ(s.enc.Coding(), Chroma::k444);
  s.Refine(kSecond);
  s.enc.SetBitrate(2000000);
  size_t mark = s.out.size();
  for (unsigned i = 0; i < 6; i++) {
    s.Type(10 + i);
    s.now += 300000;
  }
  s.Refine(s.now + 2 * kSecond);
  EXPECT_EQ(s.enc.Coding(), Chroma::k444) << "typing switched the sampling";
  EXPECT_EQ(s.Keys(mark), 0);
  EXPECT_TRUE(s.out.back().full);

  // Scrolling: a change every frame.
  mark = s.out.size();
  int64_t start = s.now, switchedAt = -1;
  for (unsigned i = 0; s.now - start < 2 * kSecond; i++, s.now += kTick) {
    s.Change(100 + i);
    if (switchedAt < 0 && s.enc.Coding() == Chroma::k420) switchedAt = s.now;
  }
  ASSERT_GE(switchedAt, 0) << "still 4:4:4 after 2 s of motion at a low rate";
  EXPECT_GE(switchedAt - start, StreamEncoder::kFullColourMotionUs);
  EXPECT_EQ(s.Keys(mark), 1);
  EXPECT_FALSE(s.out.back().full);
  // The rate rises past the threshold under motion: 4:4:4 again, and it stays.
  mark = s.out.size();
  s.enc.SetBitrate(StreamEncoder::kFullColourRate * 2);
  for (unsigned i = 0; i < 20; i++, s.now += kTick) s.Change(300 + i);
  EXPECT_EQ(s.enc.Coding(), Chroma::k444);
  EXPECT_EQ(s.Keys(mark), 1);
  EXPECT_TRUE(s.out.back().full);
  EXPECT_GE(s.ShownY(), 20) << "not the picture";
}

// Red and blue columns a pixel wide on the left, a white bar at barX on grey on the right.
void Columns(int w, int h, int barX, media::YUV* pic) {
  std::vector<uint8_t> argb(size_t(w) * h * 4, 255);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &argb[(size_t(y) * w + x) * 4];
      if (x < w / 2) {
        p[0] = x % 2 ? 255 : 0;
        p[1] = 0;
        p[2] = x % 2 ? 0 : 255;
      } else {
        p[0] = p[1] = p[2] = (x >= w / 2 + barX && x < w / 2 + barX + 16) ? 255 : 96;
      }
    }
  }
  pic->Resize(w, h, Chroma::k444);
  libyuv::ARGBToI444(argb.data(), w * 4, pic->Y(), pic->StrideY(), pic->U(), pic->StrideUV(),
                     pic->V(), pic->StrideUV(), w, h);
}

// A picture refined in 4:2:0 (below the rate) still lacks its colour: when the rate rises to
// one that affords 4:4:4 while the screen is still, it is refined again in 4:4:4.
TEST(FullColour, APictureExactIn420IsStillRefinedIn444) {
  Screen s(2000000, true, 640, 360);
  for (int i = 0; i < 60; i++, s.now += kTick) {
    Columns(640, 360, (i * 6) % 300, &s.pic);
    ASSERT_TRUE(s.enc.Encode(s.pic, s.now, s.Sink()));
  }
  ASSERT_EQ(s.enc.Coding(), Chroma::k420);
  s.Refine(s.now + kSecond);
  ASSERT_EQ(s.enc.RefineDueAt(), -1);
  // The rate rises on the still screen.
  s.enc.SetBitrate(8000000);
  EXPECT_GE(s.enc.RefineDueAt(), 0) << "nothing to refine";
  s.Refine(s.now + 3 * media::Refiner::kQuietUs + 2 * kSecond);
  EXPECT_EQ(s.enc.Coding(), Chroma::k444);
  EXPECT_GE(s.ShownC(), 40);
}

}  // namespace
