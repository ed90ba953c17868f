// The capture layer on a KDE Plasma Wayland desktop: a private headless kwin_wayland with two
// virtual outputs, the desktop portal with its KDE backend, Chromium (Wayland) showing a page,
// and the real PipeWire streams of the portal's screen cast.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "media/native/capture.h"
#include "media/wayland/mutter_session.h"
#include "media/wayland/portal_session.h"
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
<div id="tick" style="position:fixed;left:0;top:0;width:4px;height:4px;background:#000"></div>
<script>let n = 0; setInterval(() => tick.style.background = (++n % 2) ? '#000' : '#222', 200);
</script></body></html>)";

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

class PlasmaCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new wayland_test::GnomeSession();
    if (session_->StartPlasma(2, "1280x720", &setupError_)) session_->ShowPage(kPage, &setupError_);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  static wayland_test::GnomeSession* session_;
  static std::string setupError_;
};
wayland_test::GnomeSession* PlasmaCapture::session_ = nullptr;
std::string PlasmaCapture::setupError_;

TEST_F(PlasmaCapture, BackendAndDisplays) {
  EXPECT_EQ(media::DetectDesktop(), media::DesktopKind::kPortal);
  EXPECT_EQ(media::DesktopName(media::DetectDesktop(), std::getenv("XDG_CURRENT_DESKTOP")),
            "KDE Plasma Wayland (portal)");
  EXPECT_EQ(cr_screen_permission(0), 1);
  cr_display d[16];
  ASSERT_EQ(cr_displays(d, 16), 2);
  EXPECT_EQ(d[0].primary, 1);
  EXPECT_EQ(d[1].primary, 0);
  EXPECT_NE(d[0].id, d[1].id);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(d[i].w, 1280);
    EXPECT_EQ(d[i].h, 720);
  }
}

// Each display's stream is agreed at its size through the portal's own PipeWire connection.
// (Pictures are checked in the GNOME tests: KWin 5.27's virtual outputs hand a screen cast
// nothing but cursor updates, see docs/platform.md.)
TEST_F(PlasmaCapture, EachDisplayHasItsStream) {
  cr_display d[16];
  ASSERT_EQ(cr_displays(d, 16), 2);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(d[i].name);
    std::string err;
    void* cap = Start(d[i].id, &err);
    ASSERT_NE(cap, nullptr) << err;
    cr_perf_report perf{};
    ASSERT_EQ(cr_perf(cap, &perf), 1);
    EXPECT_STREQ(perf.capture, "PipeWire (portal)");
    cr_stop(cap);
  }
  auto errors = wayland_test::CaptureErrors();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Plasma's portal asks an unsandboxed program nothing (it shows a notification), so a second
// session starts just as the first; its RemoteDesktop version 1 offers no restore token.
TEST_F(PlasmaCapture, SessionsStartAgainUnasked) {
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    std::string err;
    media::PortalOptions o;
    o.tokenFile = session_->dir() + "/token";
    o.requestTimeoutMs = 20000;
    auto s = media::PortalSession::Open(o, &err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_TRUE(s->CanControl());
    EXPECT_EQ(s->Streams().size(), 2u);
    EXPECT_EQ(s->Offer().remoteDesktopVersion, 1u);
    EXPECT_FALSE(s->GotToken());
    s->Close();
  }
}

}  // namespace
