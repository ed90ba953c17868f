// Wayland desktops other than GNOME as a remote-desktop host sees them: the desktop portal's
// ScreenCast and RemoteDesktop interfaces (org.freedesktop.portal.Desktop on the session bus),
// reached through GDBus on a private connection. Every portal method that may ask the user
// answers through a Request object's Response signal; the session lives as long as the
// connection, so the portal ends it when this process goes away.
//
// One session serves the whole process: the picture of every display and the input come from
// the same approval, and pointer positions refer to that session's streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media {

// What the desktop portal offers (the interface versions, 0 = absent).
struct PortalOffer {
  bool screenCast = false;
  bool remoteDesktop = false;
  uint32_t screenCastVersion = 0;
  uint32_t remoteDesktopVersion = 0;
  uint32_t cursorModes = 0;  // AvailableCursorModes: 1 hidden, 2 embedded, 4 metadata
};

// Asks the session bus's desktop portal (starting it when it is activatable). An offer seen
// once is remembered for the life of the process; a missing one is asked again after a few
// seconds (a portal still starting).
PortalOffer ProbePortal();

// The texts a refused or ended portal session gives both sides.
inline constexpr const char* kPortalDeniedText =
    "screen sharing was declined on the shared computer";
inline constexpr const char* kPortalFailedText =
    "the desktop portal could not start screen sharing";
inline constexpr const char* kPortalClosedText = "the desktop ended screen sharing";

struct PortalOptions {
  bool control = true;            // ask for the keyboard and the pointer where offered
  int requestTimeoutMs = 120000;  // how long an answer may take (the user may be asked)
  // Where the restore token is kept; empty: "$XDG_CONFIG_HOME/Corvane/portal-restore-token".
  std::string tokenFile;
};

class PortalSession {
 public:
  struct Stream {
    uint32_t node = 0;  // the PipeWire node
    uint32_t id = 0;    // the display ID: stable while the same outputs are shared
    std::string name;   // "Screen 1", ...
    int x = 0, y = 0, w = 0, h = 0;
    bool primary = false;  // the first stream
  };

  // Runs CreateSession, SelectDevices (when controlling), SelectSources, Start. Null and *err
  // on failure; *err is kPortalDeniedText when the user (or the portal) said no.
  static std::shared_ptr<PortalSession> Open(const PortalOptions& opts, std::string* err);
  // The process's session: the one still open, else a new one with default options.
  static std::shared_ptr<PortalSession> Shared(std::string* err);
  // The process's session when one is open, else null.
  static std::shared_ptr<PortalSession> Current();
  ~PortalSession();  // Close()
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::vector<Stream>& Streams() const { return streams_; }
  // The stream of display `id` (0: the first). Null when there is no such stream.
  const Stream* Find(uint32_t id) const;
  // True when the portal granted the keyboard and the pointer.
  bool CanControl() const { return keyboard_ && pointer_; }
  bool Keyboard() const { return keyboard_; }
  bool Pointer() const { return pointer_; }
  // The interface versions this session was made with.
  const PortalOffer& Offer() const { return offer_; }
  // True when the token of an earlier approval was handed in (the portal may then skip its
  // question), and whether the portal gave a token for next time.
  bool Restored() const { return restored_; }
  bool GotToken() const { return gotToken_; }

  // A new connection to the PipeWire daemon that only sees this session's streams (a file
  // descriptor the caller owns), or -1 and *err.
  int OpenPipeWireRemote(std::string* err);

  // True once the portal closed the session (the user stopped sharing, the compositor went).
  bool Closed();

  // Input, fire-and-forget in call order; dropped unless the device was granted. Positions
  // are in the stream's pixels.
  void PointerMotionAbsolute(uint32_t node, double x, double y);
  void PointerMotion(double dx, double dy);
  void PointerButton(int evdevButton, bool pressed);
  void PointerAxis(double dx, double dy, bool finish);  // smooth, in pixels
  void PointerAxisDiscrete(bool horizontal, int steps);
  void KeyboardKeycode(uint32_t evdevKey, bool pressed);
  void KeyboardKeysym(uint32_t keysym, bool pressed);

  // Closes the session (the portal releases what it still holds pressed) and the connection.
  // Idempotent.
  void Close();

 private:
  PortalSession() = default;
  bool Setup(const PortalOptions& opts, std::string* err);
  // Calls a request method and waits for its Response: the arguments are `leading` (a
  // GVariant* tuple of what comes before the options, or null) and the options (a
  // GVariantBuilder* of a{sv}, given a handle token here). The results (GVariant* a{sv}), or
  // null with *err.
  void* Request(const char* iface, const char* method, void* leading, void* options, int timeoutMs,
                std::string* err);
  void Notify(const char* method, void* args /* GVariant* */, bool keyboard);

  void* conn_ = nullptr;  // GDBusConnection*
  void* ctx_ = nullptr;   // GMainContext* for the signal subscriptions
  std::atomic<bool> quit_{false};
  std::thread loopThread_;
  std::string sender_;   // our unique name as used in request paths ("1_42")
  std::string session_;  // the session's object path
  std::vector<unsigned> subs_;
  unsigned tokenSeq_ = 0;
  PortalOffer offer_;
  std::vector<Stream> streams_;
  bool keyboard_ = false, pointer_ = false;
  bool restored_ = false, gotToken_ = false;

  // A request waiting for its Response.
  struct Answer {
    bool done = false;
    uint32_t code = 2;
    void* results = nullptr;  // GVariant* a{sv}
    ~Answer();
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Answer>> pending_;  // by Request path
  bool closed_ = false;
  bool stopped_ = false;
};

// The restore token kept at `file` (empty: the default place); "" when there is none.
std::string LoadPortalToken(const std::string& file);
// Keeps a token (mode 0600), or removes the file for "".
bool SavePortalToken(const std::string& file, const std::string& token);

}  // namespace media
