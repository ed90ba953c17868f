// The viewer bridge: joins an outgoing signaling session to the viewer page that runs the
// WebRTC connection. Mounted by the control API under "/session/{key}/", it serves the
// page's files ("/"), the page's WebSocket ("/ws") and the local save service ("/save/"),
// and carries offers, answers and candidates between page and session, the viewer side of
// clipboard sharing and the session's end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clipboard/sync.h"
#include "files/user.h"
#include "gui/server.h"

namespace sig {
class Session;
}
namespace identity {
class KnownHosts;
}

namespace viewer {

// Largest message the page may send.
inline constexpr size_t kMaxPageMessage = 262144;
// Writes to the page, and clipboard messages waiting for room, give up after this.
inline constexpr auto kPageWriteTimeout = std::chrono::seconds(5);
// Messages queued for the page.
inline constexpr size_t kOutQueue = 64;

// The page's statistics report (JSON keys in quotes).
struct Stats {
  int64_t Width = 0;    // "width"
  int64_t Height = 0;   // "height"
  double FPS = 0;       // "fps"
  double Kbps = 0;      // "kbps"
  double RTTMs = 0;     // "rttMs"
  std::string Route;    // "route": "direct", "p2p", "relay" or empty
  int64_t Decoded = 0;  // "decoded"
};

struct Options {
  // Where the page's Back and Disconnect buttons lead.
  std::string HomeURL;
  // The page must use relayed ICE candidates only.
  bool ForceRelay = false;
  // The file-system view for the save service; the current user by default.
  files::UserFunc FilesUser;
  // No clipboard sharing in this session.
  bool NoClipboard = false;
  // Told each statistics report of the page; reports are dropped without it.
  std::function<void(const Stats&)> OnStats;
  base::LoggerPtr Logger;
  // The clipboard the session shares; this computer's when unset.
  std::optional<clipboard::Pasteboard> Pasteboard;
  // The hosts' keys seen before. Without it every host counts as new and nothing is kept.
  std::shared_ptr<identity::KnownHosts> Known;
  // What the person typed to reach the host (an ID or a LAN address): the host's key is
  // remembered under it as well as under the ID the host goes by.
  std::string Target;
  // How long the page keeps reconnecting a lost path before the session counts as ended
  // (0 = 60 s, as long as a host waits for its viewer by default).
  std::chrono::milliseconds ReconnectLimit{0};
};

class Handler final : public gui::ViewerHandler {
 public:
  struct Impl;
  explicit Handler(std::unique_ptr<Impl> impl);
  ~Handler() override;

  // Serves one request below the mount point.
  void Handle(gui::Exchange& ex) override;
  // Runs the bridge until the page says "bye", the session ends or ctx ends; then closes
  // the save service and the session. Returns the session's error, ctx's error, or none
  // after "bye".
  base::Error Run(const base::Context& ctx) override;
  std::string Peer() const override;

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<sig::Session> s, Options opts);

// The control API's way to make handlers: home address and logger, other options default.
// Handlers that remember the hosts' keys in known (may be null).
gui::ViewerFactory Factory(std::shared_ptr<identity::KnownHosts> known);

}  // namespace viewer
