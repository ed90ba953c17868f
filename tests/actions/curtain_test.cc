// The curtain against a real X server with display power control: the monitors' power level
// is read from the server, the local user is a real pointer device of it, and the crash case
// kills a real process that drew the curtain.
#include "actions/curtain.h"

#include <gtest/gtest.h>
// X headers after GoogleTest's: their macros (None, Bool) would break it.
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

#include "input/native.h"
#include "xorg_server.h"

extern char** environ;

namespace actions {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::XorgServer;

// One server for the whole process: the local-input watch binds to the display it first
// started on.
XorgServer& X() {
  static XorgServer x;
  return x;
}

class CurtainX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(X()) << "Xorg with the dummy driver did not start:\n" << X().log();
    setenv("DISPLAY", X().name().c_str(), 1);
    X().SetEnabled(true);
  }

  static CurtainOptions Opts() {
    CurtainOptions o;
    o.Guard = CURTAIN_GUARD;
    o.WatchLocal = [](std::function<void()> fn) { return input::WatchLocal(std::move(fn)); };
    o.LocalWins = 1500ms;
    o.LocalPause = 700ms;
    o.Recheck = 100ms;
    return o;
  }
};

TEST_F(CurtainX11, DarkWhileDrawnAndAsBeforeAfterwards) {
  EXPECT_EQ(CurtainUnavailable(), "");
  struct Case {
    bool savingBefore;  // power saving enabled before the curtain
    bool destroy;       // ended by its owner going away rather than Lift
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "saving before " << c.savingBefore << ", destroy " << c.destroy);
    X().SetEnabled(c.savingBefore);
    ASSERT_EQ(X().Level(), DPMSModeOn);
    auto cur = Curtain::Draw(Opts(), [] {});
    ASSERT_TRUE(cur.ok()) << cur.error().Message();
    EXPECT_EQ(X().Level(), DPMSModeOff);
    EXPECT_TRUE((*cur)->Drawn());
    if (c.destroy) {
      cur->reset();
    } else {
      (*cur)->Lift();
      EXPECT_FALSE((*cur)->Drawn());
    }
    EXPECT_EQ(X().Level(), DPMSModeOn);
    EXPECT_EQ(X().Enabled(), c.savingBefore);
  }
}

// A touch of the mouse wakes the monitors (the X server does that); once the hand is gone
// the curtain darkens them again.
TEST_F(CurtainX11, DarkAgainAfterABriefLocalTouch) {
  std::atomic<bool> won{false};
  auto cur = Curtain::Draw(Opts(), [&] { won = true; });
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  ASSERT_EQ(X().Level(), DPMSModeOff);
  ASSERT_TRUE(X().MoveMouse(4, 3));
  ASSERT_TRUE(Eventually([] { return X().Level() == DPMSModeOn; }, 5s))
      << "the local pointer did not wake the monitors";
  EXPECT_TRUE(Eventually([] { return X().Level() == DPMSModeOff; }))
      << "the monitors stayed on after the local touch";
  EXPECT_TRUE((*cur)->Drawn());
  EXPECT_FALSE(won);
}

// Steady local use for a few seconds lifts the curtain for good: the local user wins.
TEST_F(CurtainX11, TheLocalUserWinsBySteadyUse) {
  std::atomic<bool> won{false};
  auto cur = Curtain::Draw(Opts(), [&] { won = true; });
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  ASSERT_EQ(X().Level(), DPMSModeOff);
  auto until = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; !won && std::chrono::steady_clock::now() < until; i++) {
    ASSERT_TRUE(X().MoveMouse(i % 2 ? 3 : -3, 1));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(won) << "steady local input did not lift the curtain";
  EXPECT_FALSE((*cur)->Drawn());
  EXPECT_EQ(X().Level(), DPMSModeOn);
  // It stays lifted once the local user stops.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(X().Level(), DPMSModeOn);
  EXPECT_TRUE(X().Enabled());
}

// The viewer's own input arrives through XTEST: it neither lifts the curtain nor lights the
// monitors.
TEST_F(CurtainX11, InjectedInputKeepsItDark) {
  std::atomic<bool> won{false};
  auto cur = Curtain::Draw(Opts(), [&] { won = true; });
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 30; i++) {
    XTestFakeMotionEvent(d, -1, 100 + i * 5, 100 + i * 3, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
  }
  XCloseDisplay(d);
  EXPECT_FALSE(won);
  EXPECT_TRUE((*cur)->Drawn());
  EXPECT_EQ(X().Level(), DPMSModeOff);
}

// The process that drew the curtain dies without a word (SIGKILL): its watchdog brings the
// monitors back, with power saving as it was.
TEST_F(CurtainX11, TheWatchdogBringsTheMonitorsBackWhenTheProcessIsKilled) {
  for (bool savingBefore : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "saving before " << savingBefore);
    X().SetEnabled(savingBefore);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(CURTAIN_CHILD), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, CURTAIN_CHILD, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
      char buf[32];
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    close(out[0]);
    ASSERT_EQ(got, "drawn\n");
    EXPECT_EQ(X().Level(), DPMSModeOff);
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(Eventually([] { return X().Level() == DPMSModeOn; }))
        << "the monitors stayed dark after the process died";
    EXPECT_TRUE(Eventually([&] { return X().Enabled() == savingBefore; }));
  }
}

// Without its watchdog there is no curtain: the monitors are never darkened.
TEST_F(CurtainX11, NoWatchdogNoCurtain) {
  auto o = Opts();
  o.Guard = "/nonexistent/corvane-curtain-guard";
  auto cur = Curtain::Draw(o, [] {});
  EXPECT_FALSE(cur.ok());
  EXPECT_EQ(X().Level(), DPMSModeOn);
}

}  // namespace
}  // namespace actions
