// The native capture layer on its own: real X server (a private Xvfb), real x264 output
// checked by decoding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h264_check.h"
#include "media/native/capture.h"
#include "media/native/encoder_x264.h"
#include "test_x11.h"
#include "text_screen.h"

// X headers last: they define macros (None, Bool) and a Picture type of their own.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using namespace std::chrono_literals;
using media_test::Decoder;
using media_test::SplitAnnexB;

namespace {

struct Got {
  uintptr_t handle;
  std::vector<uint8_t> data;
  bool key;
  int64_t ts;
};

// Everything the native layer called back with.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> frames;
  std::vector<std::string> errors;

  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return frames.size();
  }
  // Waits until at least n frames arrived; false on time-out.
  bool WaitFrames(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return frames.size() >= n; });
  }
  // Waits for a frame after index `from` that satisfies pred; returns its index or -1.
  template <class P>
  int WaitFor(size_t from, P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(mu);
    int found = -1;
    cv.wait_for(lk, limit, [&] {
      for (size_t i = from; i < frames.size(); i++) {
        if (pred(frames[i])) {
          found = int(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  Got At(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    return frames.at(i);
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    frames.clear();
    errors.clear();
  }
};
Sink g_sink;

}  // namespace

extern "C" void crOnFrame(uintptr_t handle, const void* data, int32_t length, int32_t keyframe,
                          int64_t timestamp) {
  auto* p = static_cast<const uint8_t*>(data);
  {
    std::lock_guard<std::mutex> lk(g_sink.mu);
    g_sink.frames.push_back(
        {handle, std::vector<uint8_t>(p, p + length), keyframe != 0, timestamp});
  }
  g_sink.cv.notify_all();
}

extern "C" void crOnError(uintptr_t /*handle*/, const char* message) {
  {
    std::lock_guard<std::mutex> lk(g_sink.mu);
    g_sink.errors.push_back(message);
  }
  g_sink.cv.notify_all();
}

namespace {

cr_config Config(int source, uint32_t display = 0, int maxWidth = 0, int fps = 30,
                 int bitrate = 0) {
  cr_config c{};
  c.source = source;
  c.display = display;
  c.max_width = maxWidth;
  c.fps = fps;
  c.bitrate = bitrate;
  return c;
}

void* Start(cr_config cfg, std::string* err = nullptr) {
  char* e = nullptr;
  void* c = cr_start(42, &e, cfg);
  if (e) {
    if (err) *err = e;
    free(e);
  }
  return c;
}

// A key frame must open with SPS and PPS, then carry IDR slices only.
void ExpectKeyFrame(const std::vector<uint8_t>& au) {
  auto nals = SplitAnnexB(au);
  ASSERT_GE(nals.size(), 3u) << "not Annex-B with 4-byte start codes";
  EXPECT_EQ(nals[0].type, 7);
  EXPECT_EQ(nals[1].type, 8);
  bool idr = false;
  for (size_t i = 2; i < nals.size(); i++) {
    EXPECT_TRUE(nals[i].type == 5 || nals[i].type == 6) << "unit " << i << " type " << nals[i].type;
    idr = idr || nals[i].type == 5;
  }
  EXPECT_TRUE(idr);
  // Constrained Baseline: profile_idc 66 with constraint_set1.
  ASSERT_GE(nals[0].bytes.size(), 4u);
  EXPECT_EQ(nals[0].bytes[1], 66);
  EXPECT_TRUE(nals[0].bytes[2] & 0x40);
}

bool Near(int a, int b, int tol = 24) {
  return std::abs(a - b) <= tol;
}

void ExpectColor(const media_test::Picture& p, int x, int y, int r, int g, int b) {
  int pr, pg, pb;
  p.At(x, y, &pr, &pg, &pb);
  EXPECT_TRUE(Near(pr, r) && Near(pg, g) && Near(pb, b))
      << "at (" << x << "," << y << ") got " << pr << "," << pg << "," << pb << " want " << r << ","
      << g << "," << b;
}

TEST(Rate, LimitsFollowAverageBitrate) {
  struct Case {
    int32_t bitrate;
    int avg, vbvMax, vbvBuffer;
  } cases[] = {
      {6000000, 6000, 6000, 600},  // the peak is the average; 100 ms buffered
      {250000, 250, 250, 25},
      {10000000, 10000, 10000, 1000},
      {2147483647, 2147483, 2147483, 214748},  // no overflow at the largest rate
      {1001, 1, 1, 1},                         // a buffer of 100 bits is kept at 1 kbit
  };
  for (const auto& c : cases) {
    auto r = media::RateLimitsFor(c.bitrate);
    EXPECT_EQ(r.avgKbps, c.avg) << c.bitrate;
    EXPECT_EQ(r.vbvMaxKbps, c.vbvMax) << c.bitrate;
    EXPECT_EQ(r.vbvBufferKbit, c.vbvBuffer) << c.bitrate;
  }
}

class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sink.Clear();
    if (const char* d = getenv("DISPLAY")) saved_ = d;
    unsetenv("DISPLAY");  // the pattern must not need a display
  }
  void TearDown() override {
    if (!saved_.empty()) setenv("DISPLAY", saved_.c_str(), 1);
  }
  std::string saved_;
};

TEST_F(PatternTest, ProducesDecodablePatternWithoutDisplay) {
  void* c = Start(Config(1, 0, 1920, 30, -5));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(3));
  cr_stop(c);

  Got first = g_sink.At(0), second = g_sink.At(1);
  EXPECT_EQ(first.handle, 42u);
  EXPECT_TRUE(first.key);
  ExpectKeyFrame(first.data);
  EXPECT_FALSE(second.key);
  EXPECT_LT(first.ts, second.ts);

  Decoder dec;
  media_test::Picture p0, p1;
  ASSERT_TRUE(dec.Decode(first.data, &p0));
  ASSERT_TRUE(dec.Decode(second.data, &p1));
  EXPECT_EQ(p0.width, 640);
  EXPECT_EQ(p0.height, 360);
  // Tick 0: white bar at x 0..39, gradient elsewhere (B from x, G from y, R from the tick).
  ExpectColor(p0, 20, 100, 255, 255, 255);
  ExpectColor(p0, 320, 180, 0, 127, 127);
  ExpectColor(p0, 600, 340, 0, 240, 239);
  // Tick 1: the bar moved 8 pixels right; red is 3.
  ExpectColor(p1, 44, 100, 255, 255, 255);
  ExpectColor(p1, 4, 100, 3, 70, 1);
}

TEST_F(PatternTest, SmallWidthAndBadSizes) {
  void* c = Start(Config(1, 0, 321));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(1));
  cr_stop(c);
  Decoder dec;
  media_test::Picture p;
  ASSERT_TRUE(dec.Decode(g_sink.At(0).data, &p));
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 180);

  std::string err;
  EXPECT_EQ(Start(Config(1, 0, 2), &err), nullptr);
  EXPECT_EQ(err, "could not create pixel buffer pool");
}

TEST_F(PatternTest, KeyframeOnRequestAndBitrateChangeInOneStream) {
  void* c = Start(Config(1, 0, 0, 30, 3000000));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(40));
  cr_request_keyframe(c);
  size_t asked = g_sink.Count();
  int key = g_sink.WaitFor(asked, [](const Got& f) { return f.key; });
  ASSERT_GE(key, 0);
  ExpectKeyFrame(g_sink.At(size_t(key)).data);

  cr_set_bitrate(c, 0);  // ignored
  cr_set_bitrate(c, 150000);
  size_t changed = g_sink.Count();
  ASSERT_TRUE(g_sink.WaitFrames(changed + 50));
  cr_stop(c);

  auto avg = [](size_t from, size_t to) {
    size_t bytes = 0;
    for (size_t i = from; i < to; i++) bytes += g_sink.At(i).data.size();
    return double(bytes) / double(to - from);
  };
  double before = avg(10, 40);
  double after = avg(changed + 20, changed + 50);
  EXPECT_LT(after, before / 3) << "before " << before << " after " << after;
  // 150 kbit/s at 30 fps is 625 bytes a frame; allow the rate control some slack.
  EXPECT_LT(after, 1500.0);
  // The change did not start a new stream: no key frame, and one decoder reads it all.
  Decoder dec;
  media_test::Picture p;
  size_t total = g_sink.Count();
  for (size_t i = 0; i < total; i++) {
    Got f = g_sink.At(i);
    if (i > changed) {
      EXPECT_FALSE(f.key) << i;
    }
    ASSERT_TRUE(dec.Decode(f.data, &p)) << i;
    if (i > 0) {
      EXPECT_GT(f.ts, g_sink.At(i - 1).ts);
    }
  }
}

// 20 kbit/s is below what the pattern needs at the highest quantizer (about 60 kbit/s at
// 30 frames a second): the capture layer skips frames instead of going over, and a key frame
// asked for meanwhile still comes, whole and decodable.
TEST_F(PatternTest, SkipsFramesRatherThanGoOverALowTarget) {
  constexpr int kRate = 20000;
  void* c = Start(Config(1, 0, 0, 30, kRate));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(1));
  const int64_t t0 = g_sink.At(0).ts;
  ASSERT_GE(g_sink.WaitFor(1, [&](const Got& f) { return f.ts - t0 >= 1500000; }), 0);
  cr_request_keyframe(c);
  size_t asked = g_sink.Count();
  int key = g_sink.WaitFor(asked, [](const Got& f) { return f.key; });
  ASSERT_GE(key, 0);
  ExpectKeyFrame(g_sink.At(size_t(key)).data);
  ASSERT_GE(g_sink.WaitFor(size_t(key), [&](const Got& f) { return f.ts - t0 >= 3000000; }), 0);
  cr_stop(c);

  // From the second second on: at most 10 % over the target, give or take the one frame the
  // bucket lets through while it still has room.
  double bits = 0;
  size_t largest = 0, frames = 0;
  int64_t last = t0;
  for (size_t i = 0; i < g_sink.Count(); i++) {
    Got f = g_sink.At(i);
    largest = std::max(largest, f.data.size());
    if (f.ts - t0 < 1000000) continue;
    bits += double(f.data.size()) * 8;
    frames++;
    last = f.ts;
  }
  double seconds = double(last - t0 - 1000000) / 1e6;
  EXPECT_LE(bits, 1.1 * kRate * seconds + double(largest) * 8) << frames << " frames";
}

// A private X server with a known picture on it.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(x_.Start(1280, 720));
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, 1200, 700);
    Fill(0, 0, 1280, 720, 0x404040);
    Fill(100, 100, 200, 150, 0xff0000);
    g_sink.Clear();
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, root_, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, root_, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  uint32_t AddMonitor(const char* name, int x, int y, int w, int h, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    m->primary = primary;
    XRRSetMonitor(d_, root_, m);
    XSync(d_, False);
    uint32_t id = uint32_t(m->name);
    XFree(m);
    return id;
  }
  void DeleteMonitor(uint32_t id) {
    XRRDeleteMonitor(d_, root_, Atom(id));
    XSync(d_, False);
  }

  media_test::PrivateX x_;
  ::Display* d_ = nullptr;
  Window root_ = 0;
};

TEST_F(ScreenTest, CapturesWhatIsOnScreenAndOnlyWhenItChanges) {
  void* c = Start(Config(0));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(1));
  Got first = g_sink.At(0);
  EXPECT_TRUE(first.key);
  ExpectKeyFrame(first.data);
  Decoder dec;
  media_test::Picture p;
  ASSERT_TRUE(dec.Decode(first.data, &p));
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  ExpectColor(p, 150, 150, 255, 0, 0);
  ExpectColor(p, 600, 400, 64, 64, 64);

  // Nothing changes: nothing is encoded (about 15 capture ticks).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(g_sink.Count(), 1u);

  // A change produces a delta frame with the new content.
  Fill(700, 300, 100, 100, 0x0000ff);
  ASSERT_TRUE(g_sink.WaitFrames(2));
  Got delta = g_sink.At(1);
  EXPECT_FALSE(delta.key);
  ASSERT_TRUE(dec.Decode(delta.data, &p));
  ExpectColor(p, 750, 350, 0, 0, 255);

  // Key frames on request on an idle screen: each request re-encodes the last picture.
  size_t n = g_sink.Count();
  cr_request_keyframe(c);
  ASSERT_TRUE(g_sink.WaitFrames(n + 1));
  cr_request_keyframe(c);
  ASSERT_TRUE(g_sink.WaitFrames(n + 2));
  for (size_t i = n; i < n + 2; i++) {
    Got k = g_sink.At(i);
    EXPECT_TRUE(k.key);
    ExpectKeyFrame(k.data);
    Decoder fresh;  // a key frame stands on its own
    ASSERT_TRUE(fresh.Decode(k.data, &p));
    ExpectColor(p, 150, 150, 255, 0, 0);
    ExpectColor(p, 750, 350, 0, 0, 255);
  }

  // The cursor is part of the picture: moving it over the red area changes pixels there.
  size_t before = g_sink.Count();
  XWarpPointer(d_, None, root_, 0, 0, 0, 0, 150, 150);
  XSync(d_, False);
  ASSERT_TRUE(g_sink.WaitFrames(before + 1));
  cr_stop(c);
  EXPECT_TRUE(g_sink.errors.empty());
}

// A screen of text captured at a rate far below what it needs: the first picture is coarse;
// while the screen stays still the capture refines it until the viewer's picture is within
// 45 dB of the screen, and then sends nothing more.
TEST_F(ScreenTest, AStillScreenIsRefinedThenNothingIsSent) {
  media_test::TextScreen text(1280, 720);
  text.Text(3, 60);
  std::vector<uint8_t> bgrx = text.Bgrx();
  XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(bgrx.data()), 1280, 720, 32, 1280 * 4);
  ASSERT_NE(img, nullptr);
  GC gc = XCreateGC(d_, root_, 0, nullptr);
  XPutImage(d_, root_, gc, img, 0, 0, 0, 0, 1280, 720);
  XFreeGC(d_, gc);
  img->data = nullptr;  // ours
  XDestroyImage(img);
  XSync(d_, False);
  media::I420 want;
  text.Convert(&want);

  void* c = Start(Config(0, 0, 0, 30, 800000));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(1));
  // Quiet: no frame for a second and a half (refinement steps are a frame interval apart).
  size_t n = 0;
  for (int i = 0; i < 30; i++) {
    n = g_sink.Count();
    std::this_thread::sleep_for(1500ms);
    if (g_sink.Count() == n) break;
  }
  cr_stop(c);
  ASSERT_EQ(g_sink.Count(), n) << "still sending after 45 s";
  ASSERT_GT(n, 1u) << "the first picture was never refined";
  // Luma against the screen, above the cursor (drawn into the picture, not into `want`).
  auto psnr = [&](const media_test::Planes& p) {
    double se = 0;
    for (int y = 0; y < 640; y++) {
      for (int x = 0; x < 1280; x++) {
        int d = int(p.y[size_t(y) * 1280 + x]) - int(want.Y()[size_t(y) * want.StrideY() + x]);
        se += d * d;
      }
    }
    return 10 * std::log10(255.0 * 255.0 * 1280 * 640 / std::max(se, 1.0));
  };
  Decoder dec;
  media_test::Planes shown;
  double first = 0;
  for (size_t i = 0; i < n; i++) {
    ASSERT_TRUE(dec.Decode(g_sink.At(i).data, &shown)) << "frame " << i;
    if (i == 0) first = psnr(shown);
  }
  EXPECT_LT(first, 40) << "the first picture was not coarse";
  EXPECT_GE(psnr(shown), 45) << n << " frames";
  EXPECT_TRUE(g_sink.errors.empty());
}

// For a viewer that decodes 4:4:4, the capture takes full-colour pictures and, at a rate
// that leaves room for them, codes the next change in 4:4:4 (a key frame of a new stream
// the same decoder goes on with), scaled or not, and says so in its report.
TEST_F(ScreenTest, FullColourForAViewerThatTakesIt) {
  for (int maxWidth : {0, 640}) {
    SCOPED_TRACE("max width " + std::to_string(maxWidth));
    g_sink.Clear();
    const int w = maxWidth ? 640 : 1280;
    void* c = Start(Config(0, 0, maxWidth, 30, 20000000));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(g_sink.WaitFrames(1));
    cr_perf_report r;
    ASSERT_EQ(cr_perf(c, &r), 1);
    EXPECT_STREQ(r.chroma, "4:2:0");
    cr_set_full_colour(c, 1);
    std::this_thread::sleep_for(100ms);  // the setting reaches the capture thread
    size_t n = g_sink.Count();
    Fill(700, 300, 100, 100, 0x0000ff);
    ASSERT_TRUE(g_sink.WaitFrames(n + 1));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      ASSERT_EQ(cr_perf(c, &r), 1);
      if (std::string(r.chroma) == "4:4:4") break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_STREQ(r.chroma, "4:4:4");
    cr_stop(c);
    Decoder dec;
    media_test::Planes shown;
    bool full = false;
    for (size_t i = 0; i < g_sink.Count(); i++) {
      ASSERT_TRUE(dec.Decode(g_sink.At(i).data, &shown)) << "frame " << i;
      if (i >= n && shown.full && !full) {
        EXPECT_TRUE(g_sink.At(i).key) << "the first 4:4:4 frame is not a key frame";
        full = true;
      }
    }
    EXPECT_TRUE(full);
    EXPECT_EQ(shown.width, w);
    media_test::Picture p;
    Decoder again;
    for (size_t i = n; i < g_sink.Count(); i++) (void)again.Decode(g_sink.At(i).data, &p);
    ExpectColor(p, 750 * w / 1280, 350 * w / 1280, 0, 0, 255);
    ExpectColor(p, 150 * w / 1280, 150 * w / 1280, 255, 0, 0);
    Fill(700, 300, 100, 100, 0x404040);
  }
  EXPECT_TRUE(g_sink.errors.empty());
}

TEST_F(ScreenTest, ScalesToMaxWidthAndFollowsMonitorSize) {
  uint32_t id = AddMonitor("corvane-test", 0, 0, 641, 481, false);
  void* c = Start(Config(0, id, 320));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(1));
  Decoder dec;
  media_test::Picture p;
  ASSERT_TRUE(dec.Decode(g_sink.At(0).data, &p));
  // 641 x 481 limited to 320 wide: 481 * 320 / 641 = 240.
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  // The red area (100..300, 100..250) scaled by a half.
  ExpectColor(p, 100, 80, 255, 0, 0);

  // The monitor grows: a new encoder session, first frame a key frame at the new size.
  DeleteMonitor(id);
  AddMonitor("corvane-test", 0, 0, 300, 200, false);
  int k = g_sink.WaitFor(1, [](const Got& f) { return f.key; });
  ASSERT_GE(k, 0);
  ExpectKeyFrame(g_sink.At(size_t(k)).data);
  Decoder fresh;
  ASSERT_TRUE(fresh.Decode(g_sink.At(size_t(k)).data, &p));
  EXPECT_EQ(p.width, 300);
  EXPECT_EQ(p.height, 200);
  ExpectColor(p, 150, 150, 255, 0, 0);
  cr_stop(c);
}

TEST_F(ScreenTest, DisplayListAndFallback) {
  // An unknown display ID falls back to the first display rather than failing.
  void* c = Start(Config(0, 0xfffffff0u));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(1));
  cr_stop(c);
  Decoder dec;
  media_test::Picture p;
  ASSERT_TRUE(dec.Decode(g_sink.At(0).data, &p));
  EXPECT_EQ(p.width, 1280);

  uint32_t left = AddMonitor("Left", -640, 0, 640, 480, false);
  {
    // No RandR primary: the leftmost monitor is the main display.
    cr_display two[4];
    ASSERT_EQ(cr_displays(two, 4), 2);
    for (int i = 0; i < 2; i++) EXPECT_EQ(two[i].primary, two[i].id == left ? 1 : 0) << i;
  }
  uint32_t right = AddMonitor("Right", 1280, 0, 800, 600, true);
  AddMonitor("Mirror", 0, 0, 1280, 720, false);  // shows the same as "screen"
  cr_display list[16];
  int32_t n = cr_displays(list, 16);
  ASSERT_EQ(n, 3);
  int primaries = 0;
  bool sawLeft = false, sawRight = false, sawScreen = false;
  for (int i = 0; i < n; i++) {
    primaries += list[i].primary;
    std::string name = list[i].name;
    if (list[i].id == left) {
      sawLeft = true;
      EXPECT_EQ(name, "Left");
      EXPECT_EQ(list[i].x, -640);
      EXPECT_EQ(list[i].w, 640);
      EXPECT_EQ(list[i].h, 480);
      EXPECT_EQ(list[i].primary, 0);
    } else if (list[i].id == right) {
      sawRight = true;
      EXPECT_EQ(name, "Right");
      EXPECT_EQ(list[i].x, 1280);
      EXPECT_EQ(list[i].w, 800);
      EXPECT_EQ(list[i].h, 600);
      EXPECT_EQ(list[i].primary, 1);
    } else {
      sawScreen = true;
      EXPECT_EQ(list[i].x, 0);
      EXPECT_EQ(list[i].w, 1280);
      EXPECT_EQ(list[i].h, 720);
    }
  }
  EXPECT_TRUE(sawLeft && sawRight && sawScreen);
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(cr_displays(list, 1), 1);
}

TEST(ScreenErrors, NoXServer) {
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  setenv("DISPLAY", ":7999", 1);
  std::string err;
  EXPECT_EQ(Start(Config(0), &err), nullptr);
  EXPECT_EQ(err, "cannot open X display \":7999\"");
  EXPECT_EQ(cr_screen_permission(0), 0);
  EXPECT_EQ(cr_screen_permission(1), 0);
  cr_display list[4];
  EXPECT_EQ(cr_displays(list, 4), 0);
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(ScreenTest, PermissionAndPerf) {
  EXPECT_EQ(cr_screen_permission(0), 1);
  void* c = Start(Config(0));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_sink.WaitFrames(1));
  // The timings of a frame are recorded right after it was handed over.
  cr_perf_report r;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    ASSERT_EQ(cr_perf(c, &r), 1);
    if (r.note[0]) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  cr_stop(c);
  EXPECT_STREQ(r.capture, "X11 MIT-SHM");
  EXPECT_STREQ(r.encoder, "x264 (software)");
  EXPECT_STREQ(r.note, "1280x720");
  EXPECT_STREQ(r.chroma, "4:2:0");
  EXPECT_GT(r.capture_ms + r.convert_ms + r.encode_ms, 0.0);
}

}  // namespace
