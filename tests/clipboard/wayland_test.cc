// The clipboard on a GNOME Wayland desktop goes through XWayland's CLIPBOARD, which mutter
// keeps in step with the Wayland clipboard. A private headless session with XWayland and
// Chromium (Wayland) on a page: text put on the clipboard here is pasted into the page with
// Ctrl+V injected through the Wayland input backend, and text the page copies is read here.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/native.h"
#include "h264_check.h"
#include "input/native.h"
#include "media/native/capture.h"
#include "wayland/frame_sink.h"
#include "wayland/gnome_session.h"

using namespace std::chrono_literals;

namespace {

// A page-wide text area (focused): grey; green once "from-x11" was pasted into it. A click
// copies "from-wayland" to the clipboard.
const char* kPage = R"(<!doctype html><html><body style="margin:0">
<textarea id="t" autofocus style="width:100vw;height:100vh;border:0;background:#808080;
color:#808080;caret-color:transparent;outline:none;resize:none"></textarea><script>
const t = document.getElementById('t');
t.addEventListener('input', () => {
  if (t.value.includes('from-x11')) t.style.background = '#10d010';
});
addEventListener('copy', e => {
  e.clipboardData.setData('text/plain', 'from-wayland');
  e.preventDefault();
});
addEventListener('mousedown', () => document.execCommand('copy'));
</script></body></html>)";

bool WaitGreen(media_test::Decoder& dec, size_t& next, std::chrono::seconds limit) {
  return wayland_test::DecodeUntil(
      dec, next,
      [](const media_test::Picture& p) {
        int r, g, b;
        p.At(p.width / 2, p.height / 4, &r, &g, &b);
        return r < 60 && g > 170 && b < 60;
      },
      limit);
}

// The clipboard module's X connection lasts as long as the process, and Xlib ends a process
// whose display goes away. So this session outlives the test: its processes die with this
// one (each has a parent-death signal, XWayland goes with mutter); Chromium is closed and the
// directory removed before that.
wayland_test::GnomeSession* g_session = nullptr;

TEST(WaylandClipboard, TextCrossesBetweenXWaylandAndAWaylandPage) {
  g_session = new wayland_test::GnomeSession();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_session->dir(), ec);
  });
  wayland_test::GnomeSession& session = *g_session;
  std::string err;
  ASSERT_TRUE(session.Start({"1280x720"}, &err, true)) << err;
  // The clipboard module reaches the desktop's CLIPBOARD through XWayland.
  setenv("DISPLAY", session.XDisplay().c_str(), 1);
  setenv("XAUTHORITY", session.XAuthority().c_str(), 1);
  ASSERT_TRUE(session.ShowPage(kPage, &err)) << err;

  cr_config c{};
  c.fps = 30;
  char* e = nullptr;
  void* cap = cr_start(1, &e, c);
  if (e) err = e, free(e);
  ASSERT_NE(cap, nullptr) << err;
  auto opened = input::Open();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<input::Backend> b = opened.value();

  // Wayland page -> X11: a click makes the page copy.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string got;
  while (got != "from-wayland" && std::chrono::steady_clock::now() < deadline) {
    b->Button(0, true, 0.5, 0.5, 1);
    b->Button(0, false, 0.5, 0.5, 1);
    std::this_thread::sleep_for(500ms);
    auto r = clipboard::readText();
    got = r.ok() ? *r : "error: " + r.error().Message();
  }
  EXPECT_EQ(got, "from-wayland") << session.Log("chromium");

  // X11 -> Wayland page: Ctrl+V pastes what this process put on the clipboard.
  ASSERT_FALSE(clipboard::writeText("from-x11"));
  std::this_thread::sleep_for(300ms);
  b->Key("ControlLeft", true);
  b->Key("KeyV", true);
  b->Key("KeyV", false);
  b->Key("ControlLeft", false);
  media_test::Decoder dec;
  size_t next = 0;
  EXPECT_TRUE(WaitGreen(dec, next, 20s)) << "the pasted text did not arrive";
  b.reset();
  cr_stop(cap);
  session.ClosePage();  // Chromium writes its profile on the way out
}

}  // namespace
