// A private headless GNOME (or KDE Plasma) Wayland session for tests: its own D-Bus session
// bus and runtime directory, PipeWire with WirePlumber, and mutter (or kwin_wayland with the
// desktop portal) with virtual monitors, plus Chromium as a
// Wayland client showing a test page. Everything runs in one process group that Stop (or the
// death of the test process) ends; every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace wayland_test {

class GnomeSession {
 public:
  GnomeSession() = default;
  ~GnomeSession();  // Stop()
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  // Starts the session with one virtual monitor per size ("1920x1080"), the first primary, and
  // points this process's environment at it (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
  // WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, no DISPLAY). False with *err on failure.
  // With xwayland, mutter also runs XWayland and XDisplay() names its display (this process
  // does not get DISPLAY set).
  bool Start(const std::vector<std::string>& monitors, std::string* err, bool xwayland = false);
  // The same session with KDE Plasma's compositor instead: kwin_wayland with `outputs`
  // virtual outputs of `size` ("1280x720"), XDG_CURRENT_DESKTOP=KDE, and the desktop portal
  // (xdg-desktop-portal with its KDE backend, started by the bus when first asked). Returns
  // when the portal offers its screen cast.
  bool StartPlasma(int outputs, const std::string& size, std::string* err);
  // Shows `html` full screen in Chromium (Wayland backend); returns when Chromium's window is
  // up as far as the process can tell (the caller checks the picture). False on failure.
  bool ShowPage(const std::string& html, std::string* err);
  // The same for a page at `url`.
  bool ShowURL(const std::string& url, std::string* err);
  // Ends Chromium (TERM, then KILL after a deadline) and waits for it.
  void ClosePage();
  // Ends every process of the session (TERM, then KILL after a deadline), reaps them,
  // restores the environment and removes the runtime directory. Idempotent.
  void Stop();

  const std::string& dir() const { return dir_; }
  // XWayland's display (":1") and its authority file, when started with xwayland.
  const std::string& XDisplay() const { return xDisplay_; }
  const std::string& XAuthority() const { return xAuth_; }
  // The tail of a process's log, for failure messages.
  std::string Log(const std::string& name) const;

 private:
  pid_t Spawn(const std::string& name, const std::vector<std::string>& argv);
  bool WaitFor(const std::string& what, int timeoutMs, const std::function<bool()>& ready,
               std::string* err);

  bool FindXWayland(pid_t mutter);
  bool StartBus(std::string* err);

  std::string dir_;
  std::string xDisplay_, xAuth_;
  pid_t group_ = 0;
  pid_t chromium_ = 0;
  std::vector<pid_t> pids_;
  std::vector<std::pair<std::string, std::string>> savedEnv_;  // name, value ("\x01" = unset)
  std::vector<std::pair<std::string, std::string>> extraEnv_;  // for the session's processes
};

}  // namespace wayland_test
