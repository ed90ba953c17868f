// GNOME's compositor as a remote-desktop host sees it: the session bus interfaces of Mutter
// (DisplayConfig for the monitors, RemoteDesktop with a linked ScreenCast session for the
// PipeWire picture and for input), reached through GDBus on a private connection, so that
// Mutter ends everything this process started when the connection goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media {

// Which screen backend serves this desktop.
enum class DesktopKind {
  kX11,             // an X server: the X11 backend
  kGnomeWayland,    // a Wayland session with Mutter's remote-desktop interfaces
  kPortal,          // another Wayland compositor whose desktop portal casts and controls
  kPortalViewOnly,  // a desktop portal that casts the screen but offers no remote control
  kUnsupported,     // another Wayland compositor: nothing can be captured or controlled
};

// The user-facing text for an unsupported Wayland desktop.
inline constexpr const char* kUnsupportedWaylandText =
    "this desktop's Wayland compositor is not supported; log in with an X11 session or GNOME";
// What a viewer of a view-only desktop is told.
inline constexpr const char* kNoRemoteControlText = "this desktop does not allow remote control";

// What the choice of backend is made from.
struct DesktopFacts {
  std::string sessionType;  // XDG_SESSION_TYPE
  bool waylandDisplay = false;
  bool xDisplay = false;
  bool mutter = false;               // Mutter's ScreenCast and RemoteDesktop answer on the bus
  bool portalScreenCast = false;     // the desktop portal offers ScreenCast
  bool portalRemoteDesktop = false;  // ... and RemoteDesktop
};

// The backend for these facts: X11 unless the session is Wayland (or, without a session type,
// there is a Wayland display and no X display); on Wayland Mutter's own interfaces first, then
// the desktop portal.
DesktopKind ChooseDesktop(const DesktopFacts& f);

// The backend's name for the panel ("X11", "KDE Plasma Wayland (portal)", ...); currentDesktop
// is XDG_CURRENT_DESKTOP. Empty for kUnsupported.
std::string DesktopName(DesktopKind k, const std::string& currentDesktop);

// Decides from the environment (XDG_SESSION_TYPE, WAYLAND_DISPLAY) and, on Wayland, from
// whether Mutter's interfaces or the desktop portal's answer on the session bus.
DesktopKind DetectDesktop();

struct MutterMonitor {
  std::string connector;  // "DP-1", "Meta-0"
  std::string name;       // the connector, which is what tells monitors apart
  uint32_t id = 0;        // stable while attached: derived from the connector
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

// The display ID of a connector (never 0).
uint32_t MonitorID(const std::string& connector);

// The active monitors from org.gnome.Mutter.DisplayConfig, in the compositor's order. Empty
// (and *err set) when they cannot be read.
std::vector<MutterMonitor> MutterMonitors(std::string* err = nullptr);

// How long the user has been idle by Mutter's IdleMonitor (every input event resets it,
// injected ones included), on a private connection kept for the object's life.
class MutterIdle {
 public:
  static std::unique_ptr<MutterIdle> Open(std::string* err);
  ~MutterIdle();
  MutterIdle(const MutterIdle&) = delete;
  MutterIdle& operator=(const MutterIdle&) = delete;
  // Milliseconds since the last input event; false when the compositor does not answer.
  bool IdleMs(uint64_t* ms);

 private:
  MutterIdle() = default;
  void* conn_ = nullptr;  // GDBusConnection*
};

// One RemoteDesktop session and its linked ScreenCast session. Streams are recorded before
// Start; after Start each has its PipeWire node. Input goes through the Notify calls, which
// Mutter accepts only from the connection that created the session.
class MutterSession {
 public:
  static std::unique_ptr<MutterSession> Open(std::string* err);
  ~MutterSession();  // Stop()
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // Records a monitor; the cursor is drawn into the picture when embedCursor is set (else it
  // is left out). Returns the stream's object path, or "" with *err set.
  std::string RecordMonitor(const std::string& connector, bool embedCursor, std::string* err);
  // Starts the session and waits (at most timeoutMs) until every recorded stream has its
  // PipeWire node.
  bool Start(int timeoutMs, std::string* err);
  // The PipeWire node of a started stream (0 when unknown).
  uint32_t Node(const std::string& streamPath);

  // True once Mutter ended the session (compositor gone, monitor removed, Stop).
  bool Closed();

  // Input, fire-and-forget in call order. Positions are in the stream's pixels.
  void PointerMotionAbsolute(const std::string& streamPath, double x, double y);
  void PointerMotionRelative(double dx, double dy);
  void PointerButton(int evdevButton, bool pressed);
  void PointerAxis(double dx, double dy, bool finish);  // smooth, in pixels
  void PointerAxisDiscrete(bool horizontal, int steps);
  void KeyboardKeycode(uint32_t evdevKey, bool pressed);
  void KeyboardKeysym(uint32_t keysym, bool pressed);

  // Stops the session (Mutter releases whatever it still holds pressed) and closes the
  // connection. Idempotent.
  void Stop();

 private:
  MutterSession() = default;
  bool Setup(std::string* err);
  void Notify(const char* method, void* args /* GVariant* */);

  void* conn_ = nullptr;  // GDBusConnection*
  void* ctx_ = nullptr;   // GMainContext* for the signal subscriptions
  std::atomic<bool> quit_{false};
  std::thread loopThread_;
  std::string rdPath_, scPath_;
  std::vector<unsigned> subs_;

  std::mutex mu_;
  std::map<std::string, uint32_t> nodes_;  // stream path -> PipeWire node (0 = pending)
  bool closed_ = false;
  bool stopped_ = false;
  bool started_ = false;
};

}  // namespace media
