// A private Xvfb for one test process, so that drawing, pointer position and the monitor
// layout are ours alone while other tests share the CI display.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace media_test {

class PrivateX {
 public:
  PrivateX() = default;
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;
  ~PrivateX() { Stop(); }

  // Starts Xvfb on a free display number and points DISPLAY at it.
  bool Start(int w = 1280, int h = 720) {
    std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
    for (int attempt = 0; attempt < 20; attempt++) {
      int n = 300 + int((getpid() * 7 + attempt * 13) % 600);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      // Not ":" + std::to_string(n): GCC 12 warns falsely about that in release builds.
      std::string disp = std::to_string(n);
      disp.insert(disp.begin(), ':');
      pid_t pid = fork();
      if (pid == 0) {
        int devnull = open("/dev/null", 1);
        if (devnull >= 0) {
          dup2(devnull, 1);
          dup2(devnull, 2);
        }
        execlp("Xvfb", "Xvfb", disp.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
               "-noreset", "+extension", "RANDR", "+extension", "DAMAGE", "+extension", "XFIXES",
               (char*)nullptr);
        _exit(127);
      }
      if (pid < 0) return false;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // did not start (display taken)
        if (::Display* d = XOpenDisplay(disp.c_str())) {
          XCloseDisplay(d);
          pid_ = pid;
          setenv("DISPLAY", disp.c_str(), 1);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace media_test
