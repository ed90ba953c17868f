// A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on a private session bus,
// answering as its documented ScreenCast and RemoteDesktop interfaces do: request methods
// return a Request object path built from the caller's name and handle token and answer with
// its Response signal; sessions are objects with Close. What it was asked is recorded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wayland_test {

// A dbus-daemon of the test's own, with this process's DBUS_SESSION_BUS_ADDRESS pointed at
// it (and put back by Stop).
class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();  // Stop()
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool Start(std::string* err);
  void Stop();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
  std::string savedAddress_ = "\x01";
};

struct FakeStream {
  uint32_t node = 0;
  bool positioned = true;  // whether the results say where it sits
  int x = 0, y = 0, w = 0, h = 0;
};

struct FakePortalConfig {
  uint32_t screenCastVersion = 4;     // 0: no ScreenCast interface
  uint32_t remoteDesktopVersion = 2;  // 0: no RemoteDesktop interface
  uint32_t cursorModes = 7;
  uint32_t deviceTypes = 7;
  uint32_t startResponse = 0;  // 0 granted, 1 the user cancelled, 2 ended another way
  uint32_t grantDevices = 3;   // keyboard | pointer
  // Start's restore token: "" gives none; a token handed in that is not the last one given
  // out counts as a new question.
  std::string issueToken = "token-1";
  std::vector<FakeStream> streams = {{41, true, 0, 0, 1280, 720}, {42, true, 1280, 0, 800, 600}};
};

struct FakeCall {
  std::string iface;                        // "ScreenCast", "RemoteDesktop", "Session"
  std::string method;                       // "SelectSources", "NotifyPointerButton", "Close"
  std::vector<std::string> args;            // arguments other than the options, printed
  std::map<std::string, std::string> opts;  // the options dictionary, values printed
};

class FakePortal {
 public:
  FakePortal();
  ~FakePortal();  // Stop()
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Takes the portal's name on the session bus of DBUS_SESSION_BUS_ADDRESS.
  bool Start(const FakePortalConfig& cfg, std::string* err);
  void Stop();

  std::vector<FakeCall> Calls();
  std::vector<FakeCall> Calls(const std::string& method);
  // Waits until `method` was called at least `n` times.
  bool WaitFor(const std::string& method, size_t n, std::chrono::milliseconds limit);
  // How many Start calls were answered without a valid restore token (the user was asked).
  int Questions();
  // Ends every open session from the portal's side (the Closed signal).
  void CloseSessions();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wayland_test
