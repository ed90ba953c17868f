// The curtain on X11: the monitors are powered down through the X server's DPMS extension
// (the picture is still drawn and captured), and a watchdog process brings them back should
// this process end without doing so.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "actions/curtain.h"
#include "media/x11/connection_linux.h"

extern char** environ;

namespace actions {

namespace {

constexpr std::chrono::seconds kGuardReady{5};
constexpr std::chrono::seconds kGuardExit{3};

base::Error Errno(const std::string& what) {
  return base::Error::New("curtain: " + what + ": " + std::strerror(errno));
}

bool HasDPMS(::Display* d) {
  int ev = 0, er = 0;
  return DPMSQueryExtension(d, &ev, &er) && DPMSCapable(d);
}

std::string DefaultGuard() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "corvane-curtain-guard";
  return (self.parent_path() / "corvane-curtain-guard").string();
}

// The watchdog: its stdin is our pipe. "done" before the pipe closes means the monitors were
// given back; a pipe that closes without it (this process died) makes it give them back.
class Guard {
 public:
  ~Guard() { End(false); }

  base::Error Start(const std::string& path, bool wasEnabled) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Errno("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return Errno("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: what ends this process's group (a terminal's Ctrl+C, a kill of
    // the group) does not take the watchdog with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string arg = wasEnabled ? "enabled" : "disabled";
    char* argv[] = {const_cast<char*>(path.c_str()), arg.data(), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      errno = rc;
      return Errno("start the watchdog " + path);
    }
    in_ = in[1];
    // Ready once it holds its own connection to the X server.
    std::string got;
    auto until = std::chrono::steady_clock::now() + kGuardReady;
    while (got.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      int n = poll(&p, 1, int(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      char buf[64];
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    close(out[0]);
    if (got.rfind("ready\n", 0) != 0) {
      End(false);
      return base::Error::New("curtain: the watchdog did not start");
    }
    return {};
  }

  // Closes its pipe (after "done" when the monitors are back) and waits for it to exit.
  void End(bool restored) {
    if (in_ >= 0) {
      if (restored) {
        ssize_t w = write(in_, "done\n", 5);
        (void)w;
      }
      close(in_);
      in_ = -1;
    }
    if (pid_ <= 0) return;
    auto until = std::chrono::steady_clock::now() + kGuardExit;
    for (;;) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

class DPMSPower : public DisplayPower {
 public:
  DPMSPower(::Display* d, bool wasEnabled) : d_(d), wasEnabled_(wasEnabled) {}
  ~DPMSPower() override {
    guard_.End(restored_);
    media::x11::Close(d_);
  }

  Guard& guard() { return guard_; }

  base::Result<bool> IsOff() override {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(d_, &level, &enabled) || media::x11::Lost(d_))
      return base::Error::New("curtain: the X server is gone");
    return level != DPMSModeOn;
  }

  base::Error Off() override {
    restored_ = false;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    DPMSInfo(d_, &level, &enabled);
    // Forcing a level needs power saving on; Restore turns it off again if it was.
    if (!enabled) DPMSEnable(d_);
    DPMSForceLevel(d_, DPMSModeOff);
    XSync(d_, False);
    return Check("turn the monitors off");
  }

  base::Error Restore() override {
    DPMSForceLevel(d_, DPMSModeOn);
    if (!wasEnabled_) DPMSDisable(d_);
    XSync(d_, False);
    auto err = Check("turn the monitors on");
    restored_ = !err;
    return err;
  }

 private:
  base::Error Check(const std::string& what) {
    if (media::x11::Lost(d_)) return base::Error::New("curtain: the X server is gone");
    if (int code = media::x11::TakeError(d_))
      return base::Error::New("curtain: " + what + ": X error " + std::to_string(code));
    return {};
  }

  ::Display* d_;
  const bool wasEnabled_;
  bool restored_ = true;
  Guard guard_;
};

}  // namespace

std::string CurtainUnavailable() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::string(type) == "wayland")
    return "the monitors cannot be turned off from a Wayland session";
  ::Display* d = media::x11::Shared();
  if (!d) return "no X display";
  if (!HasDPMS(d)) return "the display has no power control (DPMS)";
  return "";
}

base::Result<std::unique_ptr<DisplayPower>> NativeDisplayPower(const std::string& guard) {
  ::Display* d = media::x11::Open();
  if (!d) return base::Error::New("curtain: no X display");
  if (!HasDPMS(d)) {
    media::x11::Close(d);
    return base::Error::New("curtain: the display has no power control (DPMS)");
  }
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  DPMSInfo(d, &level, &enabled);
  auto p = std::make_unique<DPMSPower>(d, enabled);
  if (auto err = p->guard().Start(guard.empty() ? DefaultGuard() : guard, enabled)) return err;
  return std::unique_ptr<DisplayPower>(std::move(p));
}

}  // namespace actions
