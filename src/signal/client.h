// The device's connection to one signaling server: dial and sign in with the device key,
// keep the connection alive, open outgoing sessions, queue incoming requests, relay the
// signal payloads of every open session and pass update offers on. A client is never reused:
// once it has shut down (Done), the owner dials a new one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "proto/proto.h"
#include "signal/session.h"

namespace identity {
class Identity;
}

namespace sig {

class Client;
struct ClientCore;
using ClientPtr = std::shared_ptr<Client>;

// Timing and transport knobs; the defaults are the protocol's.
struct ClientOptions {
  base::Clock::duration handshakeTimeout = std::chrono::seconds(10);  // WebSocket opening
  base::Clock::duration signInTimeout = std::chrono::seconds(15);     // without a context deadline
  base::Clock::duration readTimeout = std::chrono::seconds(60);       // renewed by messages, pings
  base::Clock::duration writeTimeout = std::chrono::seconds(10);      // per message
  bool useProxy = true;
  std::string rootCAs;  // extra trusted certificates (PEM) for "wss"
};

// An incoming connection request waiting for an answer.
class Request {
 public:
  std::string Session;     // the session ID the server proposed
  std::string PeerID;      // caller's device ID
  std::string PeerPubKey;  // caller's public key (Base64)
  std::vector<proto::ICEServer> ICEServers;

  // Takes the request and answers it with "accept"; fails with the "not_found" error when it
  // was withdrawn, answered already, or its client has shut down.
  base::Result<SessionPtr> Accept() const;
  // Takes the request and declines it, "busy" telling the caller to try again later rather
  // than that it was refused; nothing happens when the request is no longer pending.
  void Decline(std::string_view reason) const;

 private:
  friend struct ClientCore;
  std::weak_ptr<ClientCore> c_;
};

// Dials the server's WebSocket URL and signs in with the device identity. Records a newly
// assigned device ID in the identity (a failure to save it is ignored).
base::Result<ClientPtr> DialApp(const base::Context& ctx, const std::string& url,
                                identity::Identity& id, const std::string& platform,
                                const std::string& appVersion, const ClientOptions& opt = {});

class Client {
 public:
  // Capacities of the inbound queues.
  static constexpr size_t kIncomingSize = 16;
  static constexpr size_t kUpdatesSize = 1;

  explicit Client(std::shared_ptr<ClientCore> core);
  // Closes and waits for the read loop.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the server to connect to a device ID; the session once the target accepted. Fails
  // with the server's refusal (Error with its code), "bad_request" for an invalid ID, the
  // context's error, or the client's shutdown cause.
  base::Result<SessionPtr> Connect(const base::Context& ctx, std::string_view target);
  // Requests from other devices (capacity 16; more are refused "busy").
  base::Queue<Request>& Incoming();
  // Update offers after sign-in; holds only the newest.
  base::Queue<proto::Update>& Updates();
  // Ready once the client has shut down.
  const base::Event& Done() const;
  // Empty while running; the shutdown cause afterwards.
  base::Error Err() const;
  // Shuts down with ErrConnectionClosed, ending every session.
  base::Error Close();
  // This device's ID from "welcome".
  const std::string& ID() const;
  // The update offer that came with "welcome", if any.
  const std::optional<proto::Update>& Update() const;

 private:
  std::shared_ptr<ClientCore> core_;
  std::thread reader_;
};

}  // namespace sig
