// Screen lock on Linux: ask logind to lock this session, else the desktop's screensaver over
// D-Bus, else xdg-screensaver. A locker that answers yes has not necessarily locked anything
// (logind only passes the request on, and nobody may be listening), so each success is checked:
// the session's LockedHint or the screensaver's active state must turn true soon after, or
// the next locker is tried. The programs are started directly, never through a shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"

extern char** environ;

namespace actions {

namespace {

using Clock = std::chrono::steady_clock;

// A locker that hangs (for example a D-Bus call nobody answers) must not hold up the session.
constexpr auto kProgramTimeout = std::chrono::seconds(10);
// The state queries are quick when anything answers at all.
constexpr auto kQueryTimeout = std::chrono::seconds(2);
constexpr auto kLockShowsWithin = std::chrono::seconds(4);
constexpr auto kCheckEvery = std::chrono::milliseconds(200);
constexpr size_t kMaxOutput = 64 << 10;

// Runs argv (looked up in PATH) with no input and stderr discarded; true when it exits with
// status 0 within `timeout`. Its standard output goes to *out when out is set.
bool run(const std::vector<const char*>& argv, Clock::duration timeout,
         std::string* out = nullptr) {
  int fds[2] = {-1, -1};
  if (out && pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) close(fds[1]);
  if (rc != 0) {
    if (out) close(fds[0]);
    return false;
  }

  const auto deadline = Clock::now() + timeout;
  if (out) {
    // Read until the program closes its output or the time is up.
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      if (out->size() < kMaxOutput) out->append(buf, size_t(n));
    }
    close(fds[0]);
  }
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return false;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether logind marks this session as locked.
bool sessionLocked() {
  const char* id = std::getenv("XDG_SESSION_ID");
  const std::string session = id && *id ? id : "auto";
  std::string out;
  if (!run({"loginctl", "show-session", session.c_str(), "--property=LockedHint", "--value"},
           kQueryTimeout, &out)) {
    return false;
  }
  return out.rfind("yes", 0) == 0;
}

// Whether the desktop's screensaver (which locks) is showing.
bool screensaverActive() {
  std::string out;
  if (!run({"dbus-send", "--session", "--dest=org.freedesktop.ScreenSaver", "--type=method_call",
            "--print-reply", "--reply-timeout=2000", "/org/freedesktop/ScreenSaver",
            "org.freedesktop.ScreenSaver.GetActive"},
           kQueryTimeout, &out)) {
    return false;
  }
  return out.find("boolean true") != std::string::npos;
}

bool lockShows(Clock::duration within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    if (sessionLocked() || screensaverActive()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kCheckEvery);
  }
}

}  // namespace

base::Error Lock() {
  return Lock(std::chrono::duration_cast<std::chrono::milliseconds>(kLockShowsWithin));
}

base::Error Lock(std::chrono::milliseconds showsWithin) {
  const std::vector<std::vector<const char*>> ways = {
      {"loginctl", "lock-session"},
      {"dbus-send", "--session", "--dest=org.freedesktop.ScreenSaver", "--type=method_call",
       "--print-reply", "--reply-timeout=5000", "/org/freedesktop/ScreenSaver",
       "org.freedesktop.ScreenSaver.Lock"},
      {"xdg-screensaver", "lock"},
  };
  for (const auto& argv : ways) {
    if (run(argv, kProgramTimeout) && lockShows(showsWithin)) return {};
  }
  return ErrLockFailed();
}

}  // namespace actions
