// Screen lock on Linux: ask logind to lock this session, else the desktop's screensaver over
// D-Bus, else xdg-screensaver. The programs are started directly, never through a shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "actions/actions.h"

extern char** environ;

namespace actions {

namespace {

// A locker that hangs (for example a D-Bus call nobody answers) must not hold up the session.
constexpr auto kProgramTimeout = std::chrono::seconds(10);

// Runs argv (looked up in PATH) with no input and its output discarded; true when it exits
// with status 0 within the time limit.
bool run(const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;

  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

base::Error Lock() {
  const std::vector<std::vector<const char*>> ways = {
      {"loginctl", "lock-session"},
      {"dbus-send", "--session", "--dest=org.freedesktop.ScreenSaver", "--type=method_call",
       "--print-reply", "--reply-timeout=5000", "/org/freedesktop/ScreenSaver",
       "org.freedesktop.ScreenSaver.Lock"},
      {"xdg-screensaver", "lock"},
  };
  for (const auto& argv : ways) {
    if (run(argv)) return {};
  }
  return ErrLockFailed();
}

}  // namespace actions
