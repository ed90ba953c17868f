// The video source: the drop policy, the key-frame limiter and error handling against a stub
// native layer, and the real thing (test pattern, screen on a private Xvfb) end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../rtc/glib_lsan.h"  // the VP8 cases load GStreamer
#include "base/json.h"
#include "h264_check.h"
#include "media/json.h"
#include "media/native/capture.h"
#include "media/source.h"
#include "media/source_internal.h"
#include "test_x11.h"

// X headers last: they define macros (None, Bool) and a Picture type of their own.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using namespace std::chrono_literals;

namespace {

// A native layer that records what the source asks of it.
struct Stub {
  std::mutex mu;
  std::condition_variable cv;
  uintptr_t handle = 0;
  cr_config cfg{};
  int starts = 0, stops = 0, keyRequests = 0;
  std::vector<int32_t> bitrates;
  std::string failWith;          // cr_start fails with this text
  std::string errorDuringStart;  // cr_start reports this through crOnError before returning

  void Reset() {
    std::lock_guard<std::mutex> lk(mu);
    handle = 0;
    cfg = {};
    starts = stops = keyRequests = 0;
    bitrates.clear();
    failWith.clear();
    errorDuringStart.clear();
  }
  bool WaitKeyRequests(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 5s, [&] { return keyRequests >= n; });
  }
  bool WaitStops(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 5s, [&] { return stops >= n; });
  }
};
Stub g_stub;
int g_object;  // the "native object" the stub hands out

const media::NativeOps kStubOps = {
    [](uintptr_t h, char** err, cr_config cfg) -> void* {
      std::string fail, async;
      {
        std::lock_guard<std::mutex> lk(g_stub.mu);
        g_stub.handle = h;
        g_stub.cfg = cfg;
        g_stub.starts++;
        fail = g_stub.failWith;
        async = g_stub.errorDuringStart;
      }
      if (!fail.empty()) {
        *err = strdup(fail.c_str());
        return nullptr;
      }
      if (!async.empty()) crOnError(h, async.c_str());
      return &g_object;
    },
    [](void* c) {
      EXPECT_EQ(c, &g_object);
      {
        std::lock_guard<std::mutex> lk(g_stub.mu);
        g_stub.stops++;
      }
      g_stub.cv.notify_all();
    },
    [](void*) {
      {
        std::lock_guard<std::mutex> lk(g_stub.mu);
        g_stub.keyRequests++;
      }
      g_stub.cv.notify_all();
    },
    [](void*, int32_t bps) {
      std::lock_guard<std::mutex> lk(g_stub.mu);
      g_stub.bitrates.push_back(bps);
    },
    nullptr,
};

void Send(uintptr_t h, uint8_t tag, bool key, int64_t tsUs) {
  uint8_t data[5] = {0, 0, 0, 1, tag};
  crOnFrame(h, data, 5, key ? 1 : 0, tsUs);
}

class StubSource : public ::testing::Test {
 protected:
  void SetUp() override { g_stub.Reset(); }
  media::SourcePtr Open(media::Options o = {}) {
    auto r = media::StartSource(kStubOps, 0, o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
};

TEST_F(StubSource, AppliesDefaultsAndPassesOptions) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(g_stub.cfg.source, 0);
  EXPECT_EQ(g_stub.cfg.display, 0u);
  EXPECT_EQ(g_stub.cfg.max_width, 1920);
  EXPECT_EQ(g_stub.cfg.fps, 30);
  EXPECT_EQ(g_stub.cfg.bitrate, 6000000);
  s->Close();

  s = Open({7, 1280, 15, 2000000});
  ASSERT_TRUE(s);
  EXPECT_EQ(g_stub.cfg.display, 7u);
  EXPECT_EQ(g_stub.cfg.max_width, 1280);
  EXPECT_EQ(g_stub.cfg.fps, 15);
  EXPECT_EQ(g_stub.cfg.bitrate, 2000000);
  auto* rc = dynamic_cast<media::RateController*>(s.get());
  ASSERT_NE(rc, nullptr);
  rc->SetBitrate(1500000);
  s->Close();
  rc->SetBitrate(900000);  // after Close: nothing reaches the native layer
  EXPECT_EQ(g_stub.bitrates, std::vector<int32_t>{1500000});
}

TEST_F(StubSource, FullQueueDropsUntilAKeyFrameGetsThrough) {
  auto s = Open();
  ASSERT_TRUE(s);
  uintptr_t h = g_stub.handle;
  auto q = s->Frames();
  for (int i = 0; i < 8; i++) Send(h, uint8_t(i), i == 0, 1000 * (i + 1));
  EXPECT_EQ(q->Size(), 8u);

  Send(h, 100, false, 9000);  // no room: dropped, and a key frame is asked for
  ASSERT_TRUE(g_stub.WaitKeyRequests(1));
  auto first = q->TryPop();  // the consumer catches up a little
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Data.back(), 0);
  EXPECT_TRUE(first->Keyframe);
  EXPECT_EQ(first->Timestamp, 1000000ns);

  Send(h, 101, false, 10000);  // room now, but the stream is broken until a key frame
  EXPECT_EQ(q->Size(), 7u);
  Send(h, 102, true, 11000);
  Send(h, 103, false, 12000);
  EXPECT_EQ(q->Size(), 8u);  // the key frame got in; the delta after it found no room
  std::vector<uint8_t> tags;
  while (auto f = q->TryPop()) tags.push_back(f->Data.back());
  EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 102}));

  Send(h, 104, false, 13000);  // the full queue at 103 set the condition again
  EXPECT_EQ(q->Size(), 0u);
  Send(h, 105, true, 14000);
  Send(h, 106, false, 15000);
  tags.clear();
  while (auto f = q->TryPop()) tags.push_back(f->Data.back());
  EXPECT_EQ(tags, (std::vector<uint8_t>{105, 106}));
  s->Close();
}

TEST_F(StubSource, KeyframeRequestsAreLimited) {
  auto s = Open();
  ASSERT_TRUE(s);
  s->RequestKeyframe();
  s->RequestKeyframe();  // well within 300 ms of the first
  s->RequestKeyframe();
  EXPECT_EQ(g_stub.keyRequests, 1);
  std::this_thread::sleep_for(media::kKeyframeRequestGap + 20ms);
  s->RequestKeyframe();
  EXPECT_EQ(g_stub.keyRequests, 2);
  s->Close();
  std::this_thread::sleep_for(media::kKeyframeRequestGap + 20ms);
  s->RequestKeyframe();  // closed
  EXPECT_EQ(g_stub.keyRequests, 2);
}

TEST_F(StubSource, AsyncErrorEndsTheSourceOnce) {
  auto s = Open();
  ASSERT_TRUE(s);
  uintptr_t h = g_stub.handle;
  Send(h, 1, true, 1000);
  crOnError(h, "could not create H.264 encoder");
  crOnError(h, "something later");
  auto q = s->Frames();
  // The queued frame can still be drained; then the end.
  auto f = q->Pop();
  ASSERT_TRUE(f);
  EXPECT_FALSE(q->Pop(base::Context::Background(), base::After(5s)));
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(s->Err().Message(), "media: could not create H.264 encoder");
  ASSERT_TRUE(g_stub.WaitStops(1));
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(g_stub.stops, 1);
  EXPECT_EQ(s->Err().Message(), "media: could not create H.264 encoder");
  // Callbacks for a handle that is gone are ignored.
  Send(h, 2, true, 2000);
  crOnError(h, "late");
}

TEST_F(StubSource, ErrorWhileStartingStillStopsTheNativeObject) {
  g_stub.errorDuringStart = "the captured display was disconnected";
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(g_stub.WaitStops(1));
  EXPECT_FALSE(s->Frames()->Pop(base::Context::Background(), base::After(5s)));
  EXPECT_EQ(s->Err().Message(), "media: the captured display was disconnected");
  s->Close();
  EXPECT_EQ(g_stub.stops, 1);
}

TEST_F(StubSource, StartFailure) {
  g_stub.failWith = "cannot open X display \":9\"";
  auto r = media::StartSource(kStubOps, 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "media: cannot open X display \":9\"");
  EXPECT_EQ(g_stub.stops, 0);
}

TEST(Displays, OrderAndFind) {
  using media::Display;
  auto mk = [](uint32_t id, int x, bool primary) {
    Display d;
    d.ID = id;
    d.X = x;
    d.Primary = primary;
    return d;
  };
  struct Case {
    std::vector<Display> in;
    std::vector<uint32_t> order;
  } cases[] = {
      {{mk(1, 0, true), mk(2, -1920, false)}, {1, 2}},
      {{mk(1, 3840, false), mk(2, 0, true), mk(3, 1920, false), mk(4, -1280, false)}, {2, 4, 3, 1}},
      {{mk(5, 100, false), mk(6, 100, false), mk(7, 0, false)}, {7, 5, 6}},
  };
  for (auto& c : cases) {
    media::SortDisplays(c.in);
    std::vector<uint32_t> got;
    for (const auto& d : c.in) got.push_back(d.ID);
    EXPECT_EQ(got, c.order);
  }

  std::vector<Display> list = {mk(4, -1280, false), mk(2, 0, true), mk(3, 1920, false)};
  EXPECT_EQ(media::FindDisplay(list, 0)->ID, 2u);
  EXPECT_EQ(media::FindDisplay(list, 3)->ID, 3u);
  EXPECT_EQ(media::FindDisplay(list, 99)->ID, 2u);
  list[1].Primary = false;
  EXPECT_EQ(media::FindDisplay(list, 0)->ID, 4u);
  EXPECT_FALSE(media::FindDisplay({}, 0));
}

TEST(Displays, Json) {
  media::Display d;
  d.ID = 4000000000u;
  d.Name = "DP-1";
  d.X = -1280;
  d.W = 1280;
  d.H = 1024;
  EXPECT_EQ(base::DumpJson(media::ToJson(d)),
            R"({"id":4000000000,"name":"DP-1","x":-1280,"y":0,"w":1280,"h":1024})");
  d.Primary = true;
  auto back = media::DisplayFromJson(media::ToJson(d));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ID, d.ID);
  EXPECT_EQ(back->Name, "DP-1");
  EXPECT_EQ(back->X, -1280);
  EXPECT_TRUE(back->Primary);
  EXPECT_FALSE(media::DisplayFromJson(base::Json::parse(R"({"id":"x"})")).ok());

  media::Perf p;
  p.Capture = "X11 MIT-SHM";
  p.CaptureMs = 1.5;
  EXPECT_EQ(base::DumpJson(media::ToJson(p)),
            R"({"capture":"X11 MIT-SHM","capture_ms":1.5,"convert_ms":0.0,"encode_ms":0.0})");
}

// Reads frames until n arrived or the queue ended.
std::vector<media::Frame> Read(media::Source& s, size_t n) {
  std::vector<media::Frame> out;
  auto q = s.Frames();
  while (out.size() < n) {
    auto f = q->Pop(base::Context::Background(), base::After(10s));
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

TEST(RealSource, TestPatternEndToEnd) {
  auto r = media::OpenTestPattern({});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto s = *r;
  auto frames = Read(*s, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].Keyframe);
  EXPECT_LT(frames[0].Timestamp, frames[1].Timestamp);
  media_test::Decoder dec;
  media_test::Picture p;
  ASSERT_TRUE(dec.Decode(frames[0].Data, &p));
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 360);

  auto* pr = dynamic_cast<media::PerfReporter*>(s.get());
  ASSERT_NE(pr, nullptr);
  media::Perf perf = pr->Perf();
  EXPECT_EQ(perf.Capture, "test pattern");
  EXPECT_EQ(perf.Encoder, "x264 (software)");
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(s->Frames()->Closed());
  EXPECT_FALSE(s->Err());
}

// The same pattern in VP8 (a viewer without H.264): decodable frames of the pattern's
// colours, a key frame first and then on request only, and the encoder named as it is.
TEST(RealSource, TestPatternInVP8) {
  auto r = media::OpenTestPattern({.Codec = media::Codec::kVP8});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto s = *r;
  auto frames = Read(*s, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].Keyframe);
  EXPECT_FALSE(frames[1].Keyframe);
  EXPECT_FALSE(frames[2].Keyframe);
  media_test::Decoder dec(/*vp8=*/true);
  media_test::Picture p;
  for (const auto& f : frames) ASSERT_TRUE(dec.Decode(f.Data, &p));
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 360);
  // The bar is white; the gradient's blue grows with x.
  int pr, pg, pb;
  p.At(600, 340, &pr, &pg, &pb);
  EXPECT_NEAR(pg, 240, 24);
  EXPECT_NEAR(pb, 239, 24);
  s->RequestKeyframe();
  bool key = false;
  for (int i = 0; i < 30 && !key; i++) {
    auto more = Read(*s, 1);
    ASSERT_EQ(more.size(), 1u);
    key = more[0].Keyframe;
    ASSERT_TRUE(dec.Decode(more[0].Data, &p));
  }
  EXPECT_TRUE(key);
  auto* pr2 = dynamic_cast<media::PerfReporter*>(s.get());
  ASSERT_NE(pr2, nullptr);
  EXPECT_EQ(pr2->Perf().Encoder, "libvpx VP8 (software)");
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Err());
}

TEST(RealSource, ScreenEndToEnd) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  media_test::PrivateX x;
  ASSERT_TRUE(x.Start(640, 480));
  EXPECT_TRUE(media::ScreenPermission(false));
  auto list = media::Displays();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Primary);
  EXPECT_EQ((*list)[0].W, 640);
  {
    // Two more monitors: one left of the screen, one right of it that becomes the primary.
    ::Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto add = [&](const char* name, int x, int w, int h, bool primary) {
      XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
      m->name = XInternAtom(d, name, 0);
      m->x = x;
      m->width = w;
      m->height = h;
      m->mwidth = w / 4;
      m->mheight = h / 4;
      m->primary = primary;
      XRRSetMonitor(d, DefaultRootWindow(d), m);
      XFree(m);
    };
    add("Left", -1024, 1024, 768, false);
    add("Right", 640, 800, 600, true);
    XSync(d, 0);
    auto three = media::Displays();
    ASSERT_TRUE(three.ok());
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[0].Name, "Right");
    EXPECT_TRUE((*three)[0].Primary);
    EXPECT_EQ((*three)[0].X, 640);
    EXPECT_EQ((*three)[0].W, 800);
    EXPECT_EQ((*three)[0].H, 600);
    EXPECT_EQ((*three)[1].Name, "Left");
    EXPECT_EQ((*three)[1].X, -1024);
    EXPECT_FALSE((*three)[1].Primary);
    EXPECT_EQ((*three)[2].ID, (*list)[0].ID);
    EXPECT_EQ(media::FindDisplay(*three, 0)->Name, "Right");
    XCloseDisplay(d);  // the monitors a client set go with it
  }

  auto r = media::OpenScreen({(*list)[0].ID});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto s = *r;
  auto frames = Read(*s, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Keyframe);
  media_test::Decoder dec;
  media_test::Picture p;
  ASSERT_TRUE(dec.Decode(frames[0].Data, &p));
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 480);
  s->RequestKeyframe();
  frames = Read(*s, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Keyframe);
  auto perf = dynamic_cast<media::PerfReporter*>(s.get())->Perf();
  EXPECT_EQ(perf.Capture, "X11 MIT-SHM");
  s->Close();
  EXPECT_FALSE(s->Err());
  x.Stop();

  // With the X server gone, opening fails with the reason.
  r = media::OpenScreen({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("media: cannot open X display", 0), 0u);
  EXPECT_FALSE(media::ScreenPermission(true));
  EXPECT_EQ(media::Displays().error().Message(), "media: no displays");
}

// The X server goes away under a running capture (restarted, or its user logged out): the
// source ends with the display's error instead of Xlib ending this whole process, and a
// capture of the next X server works.
TEST(RealSource, XServerGoneEndsTheCaptureNotTheProcess) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  media_test::PrivateX x;
  ASSERT_TRUE(x.Start(640, 480));
  auto r = media::OpenScreen({});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto s = *r;
  ASSERT_EQ(Read(*s, 1).size(), 1u);

  x.Stop();
  auto q = s->Frames();
  auto deadline = base::After(10s);
  while (!q->Closed() && base::Clock::now() < deadline)
    q->Pop(base::Context::Background(), base::After(100ms));
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(s->Err().Message(), "media: the captured display was disconnected");
  EXPECT_FALSE(s->Close());

  ASSERT_TRUE(x.Start(640, 480));
  auto again = media::OpenScreen({});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Read(**again, 1).size(), 1u);
  EXPECT_FALSE((*again)->Close());
}

}  // namespace

namespace {
// The display list and the screen permission are asked for often and from many threads (each
// status, each session's start, a display switch) while capture threads keep connections of
// their own and query extensions on them. Opening and closing a connection for each question
// corrupted the heap now and then (inside the X extension libraries' process-wide display
// list); the questions share one connection instead.
TEST(Displays, AskedFromManyThreadsBesideConnectionsInUse) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  std::atomic<bool> stop{false};
  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  media_test::PrivateX x;
  ASSERT_TRUE(x.Start(640, 480));
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto src = media::OpenScreen({});
        if (!src.ok()) continue;
        auto q = (*src)->Frames();
        q->Pop(base::Context::Background(), base::After(std::chrono::milliseconds(50)));
        (*src)->Close();
      }
    });
  }
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto list = media::Displays();
        if (list.ok() && !list->empty()) listed++;
        media::ScreenPermission(false);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(listed.load(), 0);
}
}  // namespace
