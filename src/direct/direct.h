// Direct connections on the local network, without the signaling server: a WebSocket
// listener that hands out ordinary sessions after a two-message handshake, a UDP responder
// that answers discovery probes on the same port, and the dialer for the other side.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "signal/session.h"

namespace identity {
class Identity;
}

namespace direct {

// The listener's TCP port when none is given, and the port Dial adds to a bare address.
inline constexpr int DefaultPort = 21118;
// The WebSocket path.
inline constexpr std::string_view kPath = "/corvane";
// The discovery probe, exactly.
inline constexpr std::string_view kProbe = "CORVANE-DISCOVER-1";
// Direct protocol version.
inline constexpr int kVersion = 1;

// What a listener tells about its device.
struct Info {
  std::string ID;    // "id", omitted when empty
  std::string Name;  // "name": the host name
  int Port = 0;      // "port": the listener's TCP port
  int Version = 0;   // "version"
};
std::string EncodeInfo(const Info& info);
base::Result<Info> DecodeInfo(std::string_view text);

// Timing of direct connections; the defaults are the protocol's.
struct Timings {
  base::Clock::duration handshake = std::chrono::seconds(5);
  base::Clock::duration readTimeout = std::chrono::seconds(60);  // renewed by pings and pongs
  base::Clock::duration writeTimeout = std::chrono::seconds(10);
  base::Clock::duration pingInterval = std::chrono::seconds(25);  // listener side only
  base::Clock::duration refill = std::chrono::seconds(6);         // one rate-limit token
};

struct ListenerConfig {
  // TCP listen address; empty means all interfaces on DefaultPort.
  std::string Addr;
  // Supplies the public key sent in "welcome".
  std::shared_ptr<identity::Identity> Identity;
  // The device's current ID and name; an empty Info when unset.
  std::function<direct::Info()> Info;
  // Most direct sessions at once; 0 means 8.
  int MaxSessions = 0;
  base::LoggerPtr Logger;
  Timings timings;
};

class Listener {
 public:
  static constexpr size_t kIncomingSize = 4;
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl);
  // Closes.
  ~Listener();

  // New direct sessions (capacity 4; a session that finds it full is closed).
  base::Queue<sig::SessionPtr>& Incoming();
  // The TCP listen address and port.
  std::string Addr() const;
  int Port() const;
  // Stops listening (TCP and UDP). Sessions already established keep running.
  base::Error Close();

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts a listener: the WebSocket endpoint and the discovery responder.
base::Result<std::unique_ptr<Listener>> Listen(ListenerConfig cfg);

// Connects to a listener at "host" or "host:port" (no proxy) and completes the handshake.
base::Result<sig::SessionPtr> Dial(const base::Context& ctx, const std::string& addr,
                                   identity::Identity& id, const Timings& t = {});

// The device's private IPv4 addresses (interfaces that are up, not loopback), in interface
// order.
std::vector<std::string> LocalAddrs();

// Whether an IPv4 address (text) is private, loopback or link-local: the senders whose
// discovery probes are answered.
bool LocalSender(std::string_view ip);

// Whether an address (text, IPv4 or IPv6) is one the listener serves: what LocalSender
// accepts, and IPv6 loopback, link-local (fe80::/10) and unique-local (fc00::/7).
bool LocalPeer(std::string_view ip);

}  // namespace direct
