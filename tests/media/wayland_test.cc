// The capture layer on a GNOME Wayland desktop: a private headless mutter session with two
// virtual monitors, Chromium (Wayland) showing a page of four coloured quadrants, and the
// real PipeWire stream, checked by decoding the H.264 the layer produces.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h264_check.h"
#include "media/native/capture.h"
#include "media/wayland/mutter_session.h"
#include "wayland/frame_sink.h"
#include "wayland/gnome_session.h"

using namespace std::chrono_literals;

namespace {

// Quadrants: top left red, top right green, bottom left blue, bottom right white.
const char* kPage = R"(<!doctype html><html><head><style>
html, body { margin: 0; height: 100%; overflow: hidden; cursor: none; }
body { display: grid; grid-template: 1fr 1fr / 1fr 1fr; }
</style></head><body>
<div style="background:#e01010"></div><div style="background:#10d010"></div>
<div style="background:#1020e0"></div><div style="background:#ffffff"></div>
</body></html>)";

struct Rgb {
  int r, g, b;
};

bool Near(const media_test::Picture& p, double fx, double fy, Rgb want) {
  int r, g, b;
  p.At(int(p.width * fx), int(p.height * fy), &r, &g, &b);
  return std::abs(r - want.r) < 40 && std::abs(g - want.g) < 40 && std::abs(b - want.b) < 40;
}

bool ShowsPage(const media_test::Picture& p) {
  return Near(p, 0.25, 0.25, {0xe0, 0x10, 0x10}) && Near(p, 0.75, 0.25, {0x10, 0xd0, 0x10}) &&
         Near(p, 0.25, 0.75, {0x10, 0x20, 0xe0}) && Near(p, 0.75, 0.75, {0xff, 0xff, 0xff});
}

using wayland_test::DecodeUntil;
using wayland_test::FrameCount;

void* Start(uint32_t display, std::string* err) {
  wayland_test::ClearFrames();
  cr_config c{};
  c.display = display;
  c.fps = 30;
  char* e = nullptr;
  void* cap = cr_start(7, &e, c);
  if (e) {
    *err = e;
    free(e);
  }
  return cap;
}

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
 public:
  void Set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class WaylandCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new wayland_test::GnomeSession();
    if (session_->Start({"1920x1080", "1280x720"}, &setupError_))
      session_->ShowPage(kPage, &setupError_);
  }
  static void TearDownTestSuite() {
    delete session_;  // stops every process of the session
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  static wayland_test::GnomeSession* session_;
  static std::string setupError_;
};
wayland_test::GnomeSession* WaylandCapture::session_ = nullptr;
std::string WaylandCapture::setupError_;

TEST_F(WaylandCapture, DisplaysAreTheVirtualMonitors) {
  cr_display d[16];
  ASSERT_EQ(cr_displays(d, 16), 2);
  struct Want {
    const char* name;
    int x, y, w, h, primary;
  } want[] = {{"Meta-0", 0, 0, 1920, 1080, 1}, {"Meta-1", 1920, 0, 1280, 720, 0}};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(d[i].name, want[i].name);
    EXPECT_EQ(d[i].x, want[i].x);
    EXPECT_EQ(d[i].y, want[i].y);
    EXPECT_EQ(d[i].w, want[i].w);
    EXPECT_EQ(d[i].h, want[i].h);
    EXPECT_EQ(d[i].primary, want[i].primary);
    EXPECT_EQ(d[i].id, media::MonitorID(want[i].name));
  }
  EXPECT_NE(d[0].id, d[1].id);
  EXPECT_EQ(cr_screen_permission(0), 1);
}

// The page comes through in its colours; then, with nothing changing on screen, the
// compositor sends nothing and no frame is encoded.
TEST_F(WaylandCapture, FramesShowThePageAndAnIdleScreenSendsNone) {
  std::string err;
  void* cap = Start(0, &err);
  ASSERT_NE(cap, nullptr) << err;
  media_test::Decoder dec;
  size_t next = 0;
  media_test::Picture last;
  bool shown = DecodeUntil(dec, next, ShowsPage, 60s, &last);
  EXPECT_TRUE(shown) << "last picture " << last.width << "x" << last.height << "\n"
                     << session_->Log("chromium");
  EXPECT_EQ(last.width, 1920);
  EXPECT_EQ(last.height, 1080);

  cr_perf_report perf{};
  ASSERT_EQ(cr_perf(cap, &perf), 1);
  EXPECT_STREQ(perf.capture, "PipeWire (GNOME)");
  EXPECT_STREQ(perf.note, "1920x1080");

  // Let whatever was still settling (page load, window map) go through first.
  size_t before = FrameCount();
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(1s);
    size_t now = FrameCount();
    if (now == before) break;
    before = now;
  }
  // Nothing is captured while nothing changes: the only frames are the still picture's
  // repeat every StreamEncoder::kKeepAliveUs, each a few hundred bytes.
  std::this_thread::sleep_for(4500ms);
  const size_t after = FrameCount();
  EXPECT_LE(after - before, 3u) << "frames were encoded while nothing changed";
  for (size_t i = before; i < after; i++)
    EXPECT_LT(wayland_test::FrameBytes(i), 2000u) << "frame " << i << " of a still screen";
  cr_stop(cap);
  auto errors = wayland_test::CaptureErrors();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(WaylandCapture, SecondDisplayIsCapturedAtItsSize) {
  std::string err;
  void* cap = Start(media::MonitorID("Meta-1"), &err);
  ASSERT_NE(cap, nullptr) << err;
  media_test::Decoder dec;
  size_t next = 0;
  media_test::Picture last;
  EXPECT_TRUE(DecodeUntil(
      dec, next, [](const media_test::Picture&) { return true; }, 20s, &last));
  EXPECT_EQ(last.width, 1280);
  EXPECT_EQ(last.height, 720);
  cr_stop(cap);
}

// Which backend the environment selects; a Wayland desktop without Mutter's interfaces
// gets the unsupported-compositor error instead of a black stream.
TEST_F(WaylandCapture, DesktopSelection) {
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  struct Case {
    const char* type;
    const char* waylandDisplay;
    const char* display;
    const char* bus;
    media::DesktopKind want;
  } cases[] = {
      {"wayland", "wayland-corvane", nullptr, bus.c_str(), media::DesktopKind::kGnomeWayland},
      {nullptr, "wayland-corvane", nullptr, bus.c_str(), media::DesktopKind::kGnomeWayland},
      {"x11", nullptr, ":0", bus.c_str(), media::DesktopKind::kX11},
      {nullptr, "wayland-corvane", ":0", bus.c_str(), media::DesktopKind::kX11},
      {"wayland", "wayland-0", nullptr, "unix:path=/nonexistent/bus",
       media::DesktopKind::kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type ? c.type : "-") + " " + c.bus);
    EnvScope env;
    env.Set("XDG_SESSION_TYPE", c.type);
    env.Set("WAYLAND_DISPLAY", c.waylandDisplay);
    env.Set("DISPLAY", c.display);
    env.Set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    EXPECT_EQ(media::DetectDesktop(), c.want);
    if (c.want != media::DesktopKind::kUnsupported) continue;
    std::string err;
    void* cap = Start(0, &err);
    EXPECT_EQ(cap, nullptr);
    EXPECT_EQ(err, media::kUnsupportedWaylandText);
    cr_display d[4];
    EXPECT_EQ(cr_displays(d, 4), 0);
    EXPECT_EQ(cr_screen_permission(1), 0);
  }
}

}  // namespace
