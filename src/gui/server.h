// The control API server: a small HTTP server on loopback that serves the control panel,
// answers its JSON calls over the one Service, pushes the service state as server-sent
// events and hosts the outgoing viewer sessions under "/session/{key}/".
//
// Everything but the launch address goes through one guard: the UI cookie (a random token
// shown only to the native window through the launch address), the exact Host header
// (against DNS rebinding) and, for state-changing methods, the exact Origin.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace service {
class Service;
}
namespace sig {
class Session;
}

namespace gui {

// One HTTP exchange handed to a viewer session: the request (its path already stripped of
// "/session/{key}") and the connection. Defined in gui/exchange.h, which pulls in Beast.
struct Exchange;

// A viewer session reachable under its key. Handle serves one request; it writes its own
// reply (or takes the connection over for a WebSocket) and reports in the exchange whether
// the connection can carry further requests. Run drives the session until it ends.
class ViewerHandler {
 public:
  virtual ~ViewerHandler() = default;
  virtual void Handle(Exchange& ex) = 0;
  // Runs until the session ends or ctx ends; the end reason, empty for a normal end.
  virtual base::Error Run(const base::Context& ctx) = 0;
  // The peer's ID, for the log.
  virtual std::string Peer() const = 0;
};

// Creates the viewer handler of an outgoing session: what the person typed to reach the
// host, and the session's home address.
using ViewerFactory = std::function<base::Result<std::shared_ptr<ViewerHandler>>(
    std::shared_ptr<sig::Session> session, const std::string& target, const std::string& home,
    base::LoggerPtr log)>;

// Start-at-login control.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool Enabled() = 0;
  virtual base::Error SetEnabled(bool on) = 0;
};

// A background-service mode; none on this build, so all false.
struct ServiceInfo {
  bool Supported = false;
  bool Installed = false;
  bool Mode = false;
};

class Server {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system; does not serve yet.
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<service::Service> svc,
                                                   base::LoggerPtr log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Close; a close is a success. Failed accepts (out of descriptors) pause
  // accepting for a moment, they do not end serving.
  base::Error Serve();
  // Ends the server context and drops every open connection at once.
  void Close();
  // "http://<host>/launch?t=<token>": the address the native window opens first.
  std::string LaunchURL() const;
  // The listener address, "127.0.0.1:<port>".
  const std::string& Host() const;

  // Set before Serve; read-only afterwards.
  // Runs after "/api/quit" has been answered, on a thread of its own that Close waits for
  // (so it must not call Close itself).
  std::function<void()> OnQuit;
  std::function<gui::ServiceInfo()> ServiceInfo;
  std::shared_ptr<gui::Autostart> Autostart;
  ViewerFactory Viewer;
  // The service's outgoing connect and session disconnect. They are wired by the assembly
  // (to Service::Connect and Service::Disconnect) so that this library links against a
  // service built without its signaling part; without them connect fails and disconnect
  // does nothing.
  std::function<base::Result<std::shared_ptr<sig::Session>>(const base::Context&,
                                                            std::string_view target)>
      Connect;
  std::function<void(const std::string& sessionID)> Disconnect;
  // The application's version text; the build's by default.
  std::string Version;
  // Each request's head and body must arrive within this time from when its connection
  // starts waiting for it; a connection that sends nothing for as long is closed.
  base::Clock::duration RequestTimeout = std::chrono::seconds(10);
  // The keep-alive period of the event stream.
  base::Clock::duration EventTick = std::chrono::seconds(5);
  // How long a connected viewer session waits for its page to be requested before it ends.
  base::Clock::duration AttachLimit = std::chrono::seconds(60);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a value as JSON with <, > and & escaped as Unicode escapes (safe inside a page).
std::string EncodeJSON(const std::string& compactJson);

}  // namespace gui
