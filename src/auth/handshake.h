// The session authentication handshake on the "auth" data channel.
//
// The host greets with a fresh nonce and the ways in (password, approval by its user); the
// viewer answers with a proof of the password or one-time code, a request for approval, or
// a resume token from an earlier success in the same signaling session. Every proof is an
// HMAC over a transcript bound to the signaling session ID, both nonces and both DTLS
// fingerprints, so a recorded proof is useless on any other connection and a party that
// substitutes its own DTLS certificate breaks it.
//
// The viewer must also know it talks to the device it asked for before it sends anything
// derived from a secret: otherwise whoever answers in the host's place collects a proof it
// can attack offline. So the host signs its "hello" with its Ed25519 device key over the same
// session values (session ID, host nonce, both fingerprints), and the viewer checks that
// signature against the key signaling vouched for before it sends a password or code proof.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/verifier.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"

namespace auth {

// "auth: access denied": the run ended without letting the viewer in.
const base::Error& ErrAccessDenied();

// The host user's answer to an approval request.
struct Decision {
  bool Allow = false;
  bool Control = false;  // remote control allowed
};

// Asks the host's user about peerID; may wait for the user until ctx ends, and should
// return soon after that.
using Approver =
    std::function<base::Result<Decision>(const base::Context& ctx, const std::string& peerID)>;

// The result of a successful authentication.
struct Grant {
  bool Control = false;    // whether the viewer may control input
  base::Bytes Token = {};  // 32 random bytes, the resume token
};

// One message of the "auth" channel (a JSON object in one text message). Binary values are
// standard Base64 text; every key but "t" is left out when empty.
struct Message {
  std::string T = {};
  std::string Salt = {};
  int64_t Iter = 0;
  std::string Nonce = {};
  std::vector<std::string> Methods = {};
  std::string Sig = {};  // "hello": the device key's signature of HostTranscript
  std::string Proof = {};
  bool Control = false;
  std::string Token = {};
  std::string Code = {};
  std::string Reason = {};
  int64_t Left = 0;
  int64_t Retry = 0;
};

std::string EncodeMessage(const Message& m);
// Fails unless the text is a JSON object with a string "t". Other fields of the wrong type
// are left empty (a proof with a bad nonce is then simply wrong).
base::Result<Message> ParseMessage(std::string_view text);

// The "auth" data channel as the handshake sees it. The host session adapts its WebRTC data
// channel to this.
class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one text message; implementations bound the wait with their write timeout.
  virtual base::Error Send(const std::string& text) = 0;
  // Received text messages, pushed by the channel's message callback without waiting
  // (dropped when full). Closing it tells the handshake that the channel is gone.
  virtual base::Queue<std::string>& Inbound() = 0;
};

using SendFunc = std::function<base::Error(const Message&)>;

// Signs with the host's device key (a 64-byte Ed25519 signature).
using Signer = std::function<base::Bytes(std::string_view msg)>;

// What the host's "hello" signature covers: "corvane-host-v1", the session ID, the host nonce
// in standard Base64, the viewer and the host fingerprint, joined by "\n". The context string
// keeps it from ever being taken for a signature of anything else the device key signs (the
// sign-in challenge, say); the fingerprints tie it to this very DTLS connection, so a
// recorded "hello" is worthless on another one.
std::string HostTranscript(const Binding& b, std::string_view hostNonce);

// Whether the "hello" carries a valid signature of `pub32` (the raw 32-byte public key) over
// the transcript of binding `b` and the hello's own nonce. A missing or malformed signature
// or nonce is invalid.
bool CheckHostSignature(std::string_view pub32, const Binding& b, const Message& hello);

// The host side of one authentication attempt.
struct Host {
  std::shared_ptr<auth::Verifier> Verifier;  // password and one-time code checks, or none
  auth::Approver Approve;                    // asks the host's user, or none
  bool AllowControl = false;                 // whether this host can give control at all
  // The viewer's ID (its address on the local network), passed to Approve; wrong proofs
  // lock out this caller only.
  std::string PeerID = {};
  auth::Binding Binding;       // what every proof is bound to
  std::optional<Grant> Prior;  // an earlier grant of this signaling session
  auth::Signer Sign;           // the device key that signs "hello", or none (no signature)

  // Runs the handshake for at most 120 s: a Grant, ErrAccessDenied, or the error of a
  // failed send. Returns promptly when ctx ends; an approval still waiting for the user is
  // then cancelled and never blocks on its result.
  base::Result<Grant> Run(const base::Context& ctx, base::Queue<std::string>& inbound,
                          const SendFunc& send) const;
  base::Result<Grant> Run(const base::Context& ctx, Channel& ch) const;
};

// The DTLS fingerprint of an SDP as "<algorithm lower case> <HEX:HEX:...>", or
// "auth: no DTLS fingerprint in SDP".
base::Result<std::string> FingerprintFromSDP(std::string_view sdp);

// Whether a "password" or "resume" message proves `key` for this binding and host nonce.
// Bad Base64 or a viewer nonce under 16 bytes makes the proof wrong.
bool CheckProof(std::string_view key, const Binding& b, std::string_view hostNonce,
                const Message& m);

// The viewer's side: a "password" or "resume" message (type `t`) proving `key` for the
// host nonce of a "hello" (raw bytes), with a fresh 32-byte viewer nonce.
Message ProofMessage(std::string_view t, std::string_view key, const Binding& b,
                     std::string_view hostNonce);

}  // namespace auth
