// corvane-curtain-guard: the curtain's watchdog. Started with its standard input on a pipe
// from the process that darkened the monitors and the power-saving state to restore
// ("enabled" or "disabled") as its argument. It says "ready" once it holds its own connection
// to the X server. When the pipe closes without "done" having come through it first, that
// process ended with the monitors dark: the watchdog turns them back on.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const bool wasEnabled = argc > 1 && std::strcmp(argv[1], "enabled") == 0;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  if (write(1, "ready\n", 6) != 6) {
    XCloseDisplay(d);
    return 1;
  }
  close(1);
  std::string got;
  for (;;) {
    char buf[64];
    ssize_t r = read(0, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, size_t(r));
    if (got.size() > 64) got.erase(0, got.size() - 64);
  }
  if (got.find("done\n") == std::string::npos) {
    DPMSForceLevel(d, DPMSModeOn);
    if (!wasEnabled) DPMSDisable(d);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
