// Remote input on a GNOME Wayland desktop: the backend injects through Mutter's
// remote-desktop session into Chromium (Wayland) in a private headless session, and the page
// answers each event with a colour, which is read back through the real screen capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h264_check.h"
#include "input/backend.h"
#include "input/native.h"
#include "media/native/capture.h"
#include "media/wayland/mutter_session.h"
#include "wayland/frame_sink.h"
#include "wayland/gnome_session.h"

using namespace std::chrono_literals;

namespace {

// Left click in the right half: green; any other press: red; "Hi!" typed: blue; the key
// at the Z position: white; scrolling down: yellow, right: cyan (the scroll is in the
// event's delta, whether it came as wheel clicks or as continuous motion).
const char* kPage = R"(<!doctype html><html><body style="margin:0;height:100vh;
background:#808080;cursor:none"><script>
let typed = '';
const set = c => document.body.style.background = c;
addEventListener('mousedown', e =>
  set(e.button === 0 && e.clientX > innerWidth / 2 ? '#10d010' : '#e01010'));
addEventListener('keydown', e => {
  if (e.code === 'KeyZ') { set('#ffffff'); return; }
  if (e.key.length === 1) typed += e.key;

  if (typed.endsWith('Hi!')) set('#1020e0');
});
addEventListener('wheel', e => {
  if (e.deltaY > 0) set('#e0e010');
  else if (e.deltaX > 0) set('#10e0e0');
});
</script></body></html>)";

struct Rgb {
  int r, g, b;
};

// Decodes frames as they come until the picture shows `want` at (0.5, 0.25).
bool WaitColour(media_test::Decoder& dec, size_t& next, Rgb want, std::chrono::seconds limit,
                Rgb* seen) {
  return wayland_test::DecodeUntil(
      dec, next,
      [&](const media_test::Picture& p) {
        p.At(p.width / 2, p.height / 4, &seen->r, &seen->g, &seen->b);
        return std::abs(seen->r - want.r) < 40 && std::abs(seen->g - want.g) < 40 &&
               std::abs(seen->b - want.b) < 40;
      },
      limit);
}

TEST(WaylandInput, ClicksKeysAndTextReachTheWaylandPage) {
  wayland_test::GnomeSession session;
  std::string err;
  ASSERT_TRUE(session.Start({"1280x720"}, &err)) << err;
  ASSERT_TRUE(session.ShowPage(kPage, &err)) << err;
  EXPECT_TRUE(input::Permission(false));

  cr_config c{};
  c.fps = 30;
  char* e = nullptr;
  void* cap = cr_start(1, &e, c);
  if (e) err = e, free(e);
  ASSERT_NE(cap, nullptr) << err;
  media_test::Decoder dec;
  size_t next = 0;
  Rgb seen{};
  ASSERT_TRUE(WaitColour(dec, next, {0x80, 0x80, 0x80}, 60s, &seen)) << "the page did not show\n"
                                                                     << session.Log("chromium");

  auto opened = input::Open();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<input::Backend> b = opened.value();
  auto* typer = dynamic_cast<input::Typer*>(b.get());
  ASSERT_NE(typer, nullptr);
  auto click = [&](double x, double y) {
    b->Move(x, y, 0);
    b->Button(0, true, x, y, 1);
    b->Button(0, false, x, y, 1);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    Rgb want;
  } steps[] = {
      {"click on the right half", [&] { click(0.75, 0.5); }, {0x10, 0xd0, 0x10}},
      {"click on the left half", [&] { click(0.25, 0.5); }, {0xe0, 0x10, 0x10}},
      {"type text", [&] { typer->Type("Hi!"); }, {0x10, 0x20, 0xe0}},
      {"key by name",
       [&] {
         b->Key("KeyZ", true);
         b->Key("KeyZ", false);
       },
       {0xff, 0xff, 0xff}},
      {"wheel notch down", [&] { b->Scroll(0, 100); }, {0xe0, 0xe0, 0x10}},
      {"touchpad to the right", [&] { b->Scroll(12, 0); }, {0x10, 0xe0, 0xe0}},
      {"touchpad down", [&] { b->Scroll(0, 7.5); }, {0xe0, 0xe0, 0x10}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_TRUE(WaitColour(dec, next, s.want, 20s, &seen))
        << "seen " << seen.r << "," << seen.g << "," << seen.b;
  }
  EXPECT_FALSE(b->Key("NoSuchKey", true));
  b.reset();
  cr_stop(cap);
}

// Mutter tells only how long the user has been idle, and our own injections reset that too:
// input while we inject is ours, input from another device afterwards is the local user's.
// The "local user" here is a second remote-desktop session, which Mutter treats like any
// other input device.
TEST(WaylandInput, LocalWatchSeesOtherInputButNotOurs) {
  wayland_test::GnomeSession session;
  std::string err;
  ASSERT_TRUE(session.Start({"1280x720"}, &err)) << err;
  auto opened = input::Open();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<input::Backend> b = opened.value();
  std::atomic<int> fired{0};
  auto watch = input::WatchLocal([&] { fired++; });
  ASSERT_TRUE(watch.ok()) << watch.error().Message();

  for (int i = 0; i < 40; i++) {
    b->Move(0.2 + 0.01 * (i % 20), 0.5, 0);
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(fired.load(), 0) << "our own injections counted as the local user";

  auto local = media::MutterSession::Open(&err);
  ASSERT_NE(local, nullptr) << err;
  ASSERT_FALSE(local->RecordMonitor(media::MutterMonitors().front().connector, false, &err).empty())
      << err;
  ASSERT_TRUE(local->Start(10000, &err)) << err;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    local->PointerMotionRelative(5, 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(fired.load(), 0) << "input of another device was not seen";
  watch.value()();
  local->Stop();
}

}  // namespace
