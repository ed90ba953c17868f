// The local-input watch against a real X server: our own XTEST injections are not the local
// user; events of a real input device are.
#include <gtest/gtest.h>
// X headers after gtest: they define None.
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "input/native.h"
#include "xclient.h"

namespace input {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs before any watch has started in this process.
TEST(WatchLocal, ReportsWhenItCannotStart) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":4711", 1);  // no server there
  auto r = WatchLocal([] {});
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "input: can't watch the local mouse (Accessibility permission missing?)");
}

// A real pointer device of the server to move as "the local user" (Xvfb has one); 0 if none.
XID realPointer(Display* d) {
  int n = 0;
  XDeviceInfo* devs = XListInputDevices(d, &n);
  XID mouse = 0;
  for (int i = 0; i < n; i++) {
    if (devs[i].use == IsXExtensionPointer && !std::strstr(devs[i].name, "XTEST")) {
      mouse = devs[i].id;
    }
  }
  XFreeDeviceList(devs);
  return mouse;
}

// Moves a real device as the local user would.
void moveDevice(Display* d, XID id, int x, int y) {
  XDevice* dev = XOpenDevice(d, id);
  ASSERT_NE(dev, nullptr);
  int axes[2] = {x, y};
  XTestFakeDeviceMotionEvent(d, dev, False, 0, axes, 2, CurrentTime);
  XCloseDevice(d, dev);
  XSync(d, False);
}

TEST(WatchLocal, CountsRealDevicesButNotInjections) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
  testing::XClient other;
  ASSERT_TRUE(other);
  const XID mouse = realPointer(other.display());
  if (!mouse) GTEST_SKIP() << "the X server has no pointer device besides XTEST";

  std::atomic<int> calls{0};
  auto cancel = WatchLocal([&] { calls++; });
  ASSERT_TRUE(cancel.ok()) << cancel.error().Message();
  std::atomic<int> otherCalls{0};
  auto cancelOther = WatchLocal([&] { otherCalls++; });
  ASSERT_TRUE(cancelOther.ok());
  (*cancelOther)();

  const uint64_t before = detail::LocalCount();
  // Our own injections: moves, a click and a key.
  auto b = Open();
  ASSERT_TRUE(b.ok());
  for (int i = 0; i < 10; i++) (*b)->Move(0.1 * i, 0.5, 0);
  (*b)->Button(1, true, 0.5, 0.5, 1);
  (*b)->Button(1, false, 0.5, 0.5, 1);
  (*b)->Key("Escape", true);
  (*b)->Key("Escape", false);
  b->reset();
  // Then one move of the real device, which the server delivers after them.
  moveDevice(other.display(), mouse, 123, 77);

  ASSERT_TRUE(waitUntil([&] { return detail::LocalCount() != before; }));
  EXPECT_EQ(detail::LocalCount() - before, 1u);
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
  EXPECT_EQ(otherCalls, 0);
  (*cancel)();
}

// While another client holds a grab (an open menu, a drag in progress) the local user still
// counts.
TEST(WatchLocal, CountsDuringAnotherClientsGrab) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
  testing::XClient grabber;
  ASSERT_TRUE(grabber);
  const XID mouse = realPointer(grabber.display());
  if (!mouse) GTEST_SKIP() << "the X server has no pointer device besides XTEST";
  auto cancel = WatchLocal([] {});
  ASSERT_TRUE(cancel.ok()) << cancel.error().Message();

  const Window w = grabber.OpenWindow(testing::Rect{0, 0, 50, 50});
  ASSERT_EQ(XGrabPointer(grabber.display(), w, False, PointerMotionMask | ButtonPressMask,
                         GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime),
            GrabSuccess);
  ASSERT_EQ(XGrabKeyboard(grabber.display(), w, False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(grabber.display(), False);
  const uint64_t before = detail::LocalCount();
  moveDevice(grabber.display(), mouse, 321, 99);
  EXPECT_TRUE(waitUntil([&] { return detail::LocalCount() != before; }));
  XUngrabKeyboard(grabber.display(), CurrentTime);
  XUngrabPointer(grabber.display(), CurrentTime);
  XSync(grabber.display(), False);
  (*cancel)();
}

}  // namespace
}  // namespace input
