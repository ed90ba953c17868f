// An X server with display power control for the curtain's tests: Xorg on the dummy video
// driver, on a display number of its own, with the test module that gives its screen a DPMS
// power level and an "inputtest" pointer through which the test moves the mouse the way the
// local user's hand would (its events wake the monitors, unlike XTEST's).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xorg/xf86-input-inputtest-protocol.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace actions::testing {

class XorgServer {
 public:
  XorgServer() {
    char tmpl[] = "/tmp/corvane-xorg-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/conf.d");
    mouse_ = dir_ + "/mouse.sock";
    std::ofstream(dir_ + "/xorg.conf") << Config();
    // Display numbers from a per-process starting point, so that parallel tests (and other
    // people's servers) are stepped over.
    for (int i = 0; i < 40 && !d_; i++) {
      int n = 400 + (getpid() * 7 + i) % 500;
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
        continue;
      Launch(n);
    }
  }
  ~XorgServer() {
    if (d_) XCloseDisplay(d_);
    if (inputFd_ >= 0) close(inputFd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  XorgServer(const XorgServer&) = delete;
  XorgServer& operator=(const XorgServer&) = delete;

  explicit operator bool() const { return d_ != nullptr; }
  const std::string& name() const { return name_; }
  std::string log() const {
    std::ifstream f(dir_ + "/xorg.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The power level (DPMSModeOn, ...) and whether power saving is enabled, from the server.
  CARD16 Level() {
    CARD16 level = 0;
    BOOL on = False;
    DPMSInfo(d_, &level, &on);
    return level;
  }
  bool Enabled() {
    CARD16 level = 0;
    BOOL on = False;
    DPMSInfo(d_, &level, &on);
    return on;
  }
  void SetEnabled(bool on) {
    if (on)
      DPMSEnable(d_);
    else
      DPMSDisable(d_);
    XSync(d_, False);
  }

  // Moves the local pointer by (dx, dy), as a real mouse does.
  bool MoveMouse(double dx, double dy) {
    if (inputFd_ < 0 && !ConnectInput()) return false;
    xf86ITEventMotion m;
    std::memset(&m, 0, sizeof m);
    m.header.length = sizeof m;
    m.header.type = XF86IT_EVENT_MOTION;
    m.valuators.mask[0] = 3;
    m.valuators.valuators[0] = dx;
    m.valuators.valuators[1] = dy;
    if (write(inputFd_, &m, sizeof m) != ssize_t(sizeof m)) return false;
    xf86ITEventWaitForSync w;
    w.header.length = sizeof w;
    w.header.type = XF86IT_EVENT_WAIT_FOR_SYNC;
    if (write(inputFd_, &w, sizeof w) != ssize_t(sizeof w)) return false;
    xf86ITResponseSyncFinished f;
    return read(inputFd_, &f, sizeof f) == ssize_t(sizeof f);
  }

 private:
  std::string Config() const {
    return R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "AutoBindGPU" "false"
EndSection
Section "Module"
  Load "dpmswrap"
EndSection
Section "InputDevice"
  Identifier "mouse"
  Driver "inputtest"
  Option "SocketPath" ")" +
           mouse_ + R"("
  Option "DeviceType" "Pointer"
  Option "CorePointer"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 32000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 1024 768
  EndSubSection
EndSection
Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
  InputDevice "mouse"
EndSection
)";
  }

  void Launch(int n) {
    std::string disp = ":" + std::to_string(n);
    std::string conf = dir_ + "/xorg.conf", logf = dir_ + "/xorg.log", confd = dir_ + "/conf.d";
    std::string modules = std::string(DPMS_MODULE_DIR) + ",/usr/lib/xorg/modules";
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setsid();
      // A test that dies without its destructors takes the server with it (an orphaned
      // server whose input client went away spins on its socket).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() == 1) _exit(127);
      execl(XORG_BIN, XORG_BIN, disp.c_str(), "-noreset", "-nolisten", "tcp", "-config",
            conf.c_str(), "-configdir", confd.c_str(), "-modulepath", modules.c_str(), "-logfile",
            logf.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300; i++) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return;  // taken, or it failed: try another
      d_ = XOpenDisplay(disp.c_str());
      if (d_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!d_) {
      kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
      return;
    }
    pid_ = pid;
    name_ = disp;
  }

  bool ConnectInput() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, mouse_.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return false;
    }
    xf86ITEventClientVersion v;
    v.header.length = sizeof v;
    v.header.type = XF86IT_EVENT_CLIENT_VERSION;
    v.major = XF86IT_PROTOCOL_VERSION_MAJOR;
    v.minor = XF86IT_PROTOCOL_VERSION_MINOR;
    xf86ITResponseServerVersion r;
    if (write(fd, &v, sizeof v) != ssize_t(sizeof v) ||
        read(fd, &r, sizeof r) != ssize_t(sizeof r)) {
      close(fd);
      return false;
    }
    inputFd_ = fd;
    return true;
  }

  std::string dir_, mouse_, name_;
  pid_t pid_ = -1;
  Display* d_ = nullptr;
  int inputFd_ = -1;
};

// Polls cond every 50 ms for up to `within`; true once it holds.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds within = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace actions::testing
