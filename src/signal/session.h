// One signaling conversation with a peer, shared by every path that makes sessions: the
// signaling client (through the server) and the LAN listener and dialer (straight over a
// WebSocket). A Session carries the peer's identity, the ICE servers for the call, a bounded
// queue of inbound signal payloads (raw JSON) and an end signal; what it sends goes through
// its Transport.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/sync.h"
#include "proto/proto.h"

namespace sig {

// A protocol error: a machine-readable code and a human-readable reason. Its text is
// "<code>: <reason>". Found with base::As<sig::Error>(err) also when wrapped.
class Error final : public base::ErrorInfo {
 public:
  Error(std::string code, std::string reason) : Code(std::move(code)), Reason(std::move(reason)) {}
  std::string Message() const override { return Code + ": " + Reason; }

  const std::string Code;
  const std::string Reason;
};

// A base::Error holding a sig::Error.
base::Error MakeError(std::string code, std::string reason);
// The code of the sig::Error in err's chain, or empty.
std::string CodeOf(const base::Error& err);

// "signal: connection closed": a session or client closed from this side, or whose
// connection went away.
const base::Error& ErrConnectionClosed();

// "signal: connection to the server lost": how the client ends its sessions when its own
// connection to the server breaks. It wraps ErrConnectionClosed, so base::Is with that
// still holds.
const base::Error& ErrSignalingLost();

// True when a session ended because the signaling path went away, on this side (the
// client's connection broke) or on the peer's (the server reports that the peer
// disconnected), rather than because either side closed it: a media connection that
// stands may then outlive it.
bool SignalingLost(const base::Error& err);

// The channel under a session.
class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one signal payload (raw JSON) to the peer.
  virtual base::Error Send(std::string_view payload) = 0;
  // Ends the channel for this session.
  virtual base::Error Close() = 0;
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Session {
 public:
  // Capacity of the inbound signal queue.
  static constexpr size_t kQueueSize = 1024;

  Session(std::string id, std::string peerID, std::string peerPubKey,
          std::vector<proto::ICEServer> iceServers, std::shared_ptr<Transport> t);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;          // session ID (from the server or the LAN listener)
  const std::string PeerID;      // the other device's ID, or its address for direct sessions
  const std::string PeerPubKey;  // the other side's public key as received (Base64), unverified
  const std::vector<proto::ICEServer> ICEServers;  // empty for direct sessions

  // Sends one signal payload. Fails with the end error once the session has ended.
  base::Error Send(const proto::RTC& payload);
  // The same for a payload that is already JSON; text that is not one JSON value is refused.
  base::Error SendRaw(std::string_view json);
  // Ends the session with err; only the first call counts.
  void End(base::Error err);
  // Ready once the session has ended.
  const base::Event& Done() const { return done_; }
  // Empty while open; why the session ended afterwards.
  base::Error Err() const;
  // Closes the transport and ends the session with ErrConnectionClosed.
  base::Error Close();
  // Inbound signal payloads (raw JSON), filled by the transport's reader without waiting.
  base::Queue<std::string>& Signals() { return signals_; }

 private:
  std::shared_ptr<Transport> t_;
  base::Queue<std::string> signals_{kQueueSize};
  base::Event done_;
  base::Once once_;
  mutable std::mutex mu_;
  base::Error err_;
};

// Builds a session (queue of kQueueSize payloads, end signal).
SessionPtr NewSession(std::string id, std::string peerID, std::string peerPubKey,
                      std::vector<proto::ICEServer> iceServers, std::shared_ptr<Transport> t);

}  // namespace sig
