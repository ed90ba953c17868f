// Signaling wire records, device IDs and version comparison.
//
// Every signaling message, in both directions and also on LAN direct connections, is one
// `Message` encoded as one JSON object. Encoding and decoding live here so that no caller
// needs a JSON library in its headers:
//   - Encode(...) writes the compact JSON form with the keys in wire order, leaving out
//     empty optional keys;
//   - Decode(...) reads a message, ignoring unknown keys; a JSON null counts as absent.
// Raw JSON values ("data" of a message, "candidate" of an RTC payload) are carried as their
// JSON text in a std::string; an empty string means absent. They are embedded as JSON values
// on the wire (never as strings) and come back from Decode as compact JSON text.
//
// The package holds no state and no threads; everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace proto {

// Protocol version sent in "hello".
inline constexpr int kVersion = 1;

// One STUN/TURN server, handed unchanged to the WebRTC stacks of both peers.
struct ICEServer {
  std::vector<std::string> URLs{};  // "urls"; written as null when empty
  std::string Username{};           // "username", omitted when empty
  std::string Credential{};         // "credential", omitted when empty

  bool operator==(const ICEServer&) const = default;
};

// An update offer pushed by the server.
struct Update {
  std::string Version{};    // "version"
  std::string URL{};        // "url": download path on the signaling server
  int64_t Size = 0;         // "size" in bytes
  std::string SHA256{};     // "sha256", hexadecimal
  std::string Signature{};  // "signature", standard Base64
  std::string Notes{};      // "notes", omitted when empty

  bool operator==(const Update&) const = default;
};

// The payload of "signal" messages (the `Data` of a Message).
struct RTC {
  std::string Kind{};       // "offer", "answer", "candidate", "ping" or "pong"
  std::string SDP{};        // "sdp", omitted when empty
  std::string Candidate{};  // "candidate": raw JSON (RTCIceCandidateInit form), omitted when empty

  bool operator==(const RTC&) const = default;
};

// The one record used for every signaling message. Fields are listed in wire order.
struct Message {
  std::string Type{};                     // "type" (always written)
  std::string ReqID{};                    // "req_id"
  std::string Session{};                  // "session"
  std::string ID{};                       // "id"
  std::string Target{};                   // "target"
  std::string Peer{};                     // "peer"
  std::string PubKey{};                   // "pubkey": 32-byte Ed25519 key, standard Base64
  std::string PeerPubKey{};               // "peer_pubkey"
  std::string Nonce{};                    // "nonce"
  std::string Signature{};                // "signature": 64-byte Ed25519 signature, Base64
  int64_t Version = 0;                    // "version"
  bool Accept = false;                    // "accept" (false is omitted: a refusal has no key)
  std::string Code{};                     // "code"
  std::string Reason{};                   // "reason"
  std::vector<ICEServer> ICEServers{};    // "ice_servers"
  std::string Data{};                     // "data": raw JSON value, typically an RTC payload
  std::string Platform{};                 // "platform"
  std::string AppVersion{};               // "app_version"
  std::optional<proto::Update> Update{};  // "update"

  bool operator==(const Message&) const = default;
};

// Compact JSON of a message. Fails only when Data, or a raw value inside, is not valid JSON.
base::Result<std::string> Encode(const Message& m);
// Parses one message. Malformed JSON, a value that is not an object, or a known key with a
// value of the wrong type is an error; unknown keys are ignored.
base::Result<Message> Decode(std::string_view text);

// The "data" value of a message exactly as it appears in `text`, or an empty view when the
// message has none. `text` must be a message that Decode accepted. Fails when a key of the
// message is written with escapes (its value could not be told apart from "data" here).
// Relays use this to pass a peer's payload on without re-printing it: re-printing may grow
// it (a number such as 1e14 prints as 100000000000000.0) past what the receiver accepts.
base::Result<std::string_view> RawData(std::string_view text);
// A "signal" message for `session` that carries `data` (one JSON value) byte for byte. Fails
// when data is not exactly one JSON value.
base::Result<std::string> EncodeSignal(std::string_view session, std::string_view data);

// Compact JSON of an RTC payload. Fails only when Candidate is not valid JSON.
base::Result<std::string> Encode(const RTC& r);
base::Result<RTC> DecodeRTC(std::string_view text);

// JSON of an update offer, and of a list of ICE servers (an array, as given to WebRTC).
std::string Encode(const Update& u);
base::Result<Update> DecodeUpdate(std::string_view text);
std::string EncodeICEServers(const std::vector<ICEServer>& servers);
base::Result<std::vector<ICEServer>> DecodeICEServers(std::string_view text);

// The bytes a device signs at sign-in: "corvane-auth-v1:" followed by the nonce as received.
std::string AuthMessage(std::string_view nonce);

// Cleans a typed device ID: trims white space around it and removes every space, hyphen and
// no-break space. The flag is true when the result is exactly nine ASCII digits, the first
// not "0". The cleaned text is returned either way (callers dial invalid IDs as addresses).
std::pair<std::string, bool> NormalizeID(std::string_view text);

// "123456789" -> "123 456 789". Anything that is not exactly a bare valid ID is returned
// unchanged.
std::string FormatID(std::string_view text);

// -1 when a is older than b, 1 when newer, 0 when equal. Pre-release tags, build metadata and
// build notes are ignored ("0.8.2 (25b762c, 2026-10-15)" equals "0.8.2"); a leading "v" is
// dropped; missing components count as 0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace proto
