// The application stopping while a viewer's session is being set up: the pipeline of the
// session (webrtcbin, the DTLS plug-in and its certificate) is made on threads of the
// service's, and the process that stops meanwhile must end cleanly, whether the service
// closes in time or shut-down goes on without it. Each case is a process of its own
// (tests/app/stop_during_setup_main.cc) in a private network, so that the end of the
// process is part of it; under the sanitizer build any report there fails the case.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "e2e/fixture.h"

namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

struct Ended {
  bool exited = false;  // ended by itself in time
  int status = -1;      // its exit status, or the signal's number when signalled
  bool signalled = false;
};

class StopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { namespaced_ = e2e::EnterPrivateNetwork(&why_); }

  void SetUp() override {
    ASSERT_TRUE(namespaced_) << "needs a private network namespace (run as root): " << why_;
    char tmpl[] = "/tmp/corvane-stop-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    home_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Runs one start and stop in a fresh configuration directory.
  Ended Run(int pauseMs, int closeWaitMs, const std::string& name) {
    std::string dir = home_ + "/" + name;
    std::filesystem::create_directories(dir + "/config");
    std::vector<std::string> env = {"HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* val = std::getenv(v)) env.push_back(std::string(v) + "=" + val);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    outPath_ = dir + "/stdout";
    errPath_ = dir + "/stderr";
    std::string pause = std::to_string(pauseMs), wait = std::to_string(closeWaitMs);
    std::string offer = CORVANE_OFFER_SDP;
    std::vector<char*> argv = {const_cast<char*>(CORVANE_STOP_HELPER), offer.data(), pause.data(),
                               wait.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, CORVANE_STOP_HELPER, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    Ended e;
    // Generous: a sanitizer build on two busy cores loads GStreamer's plug-ins slowly. Not a
    // measure of speed, only a bound on a hang.
    auto end = std::chrono::steady_clock::now() + 150s;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        e.exited = true;
        e.signalled = WIFSIGNALED(status);
        e.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
        return e;
      }
      std::this_thread::sleep_for(20ms);
    }
    return e;
  }

  static inline bool namespaced_ = false;
  static inline std::string why_;
  std::string home_, outPath_, errPath_;
  pid_t pid_ = -1;
};

TEST_F(StopTest, StoppingWhileASessionIsSetUpEndsTheProcessCleanly) {
  struct Case {
    int pauseMs;      // from the offer to the quit
    int closeWaitMs;  // how long shut-down waits for the service (0: the application's own)
  };
  // A shut-down that waits for the service, and one that gives up on it at once while the
  // session's pipeline is being made: each at the offer, early in the set-up and later.
  const Case cases[] = {{0, 0}, {300, 0}, {0, 1}, {20, 1}, {150, 1}, {600, 1}, {1500, 1}};
  bool abandoned = false, waited = false;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("pause " + std::to_string(c.pauseMs) + " ms, close wait " +
                 std::to_string(c.closeWaitMs) + " ms");
    Ended e = Run(c.pauseMs, c.closeWaitMs, "run" + std::to_string(++n));
    std::string out = Slurp(outPath_), err = Slurp(errPath_);
    ASSERT_TRUE(e.exited) << "still running\n" << err;
    EXPECT_FALSE(e.signalled) << "ended by signal " << e.status << "\n" << err;
    EXPECT_EQ(e.status, 0) << err;
    EXPECT_NE(out.find("offered\n"), std::string::npos) << out << err;
    EXPECT_NE(out.find("stopped closed="), std::string::npos) << out << err;
    for (const char* bad : {"Sanitizer", "runtime error", "CRITICAL", "terminate called"})
      EXPECT_EQ(err.find(bad), std::string::npos) << bad << "\n" << err;
    if (out.find("stopped closed=0") != std::string::npos) abandoned = true;
    if (out.find("stopped closed=1") != std::string::npos) waited = true;
  }
  // Both ends of shut-down were taken.
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(waited);
}

}  // namespace
