// The record of incoming sessions kept on this computer ("history.json" in the configuration
// directory): who connected, from where, when, with what rights and how they got in, and the
// files that moved. The host's user reads it in the control panel.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// One file that crossed during a session.
struct FileRecord {
  std::string Name;   // "name": the file's name, without its folder
  int64_t Size = 0;   // "size": bytes (-1 when it could not be read)
  bool Sent = false;  // "sent": taken from this computer (false: put on it)

  bool operator==(const FileRecord&) const = default;
};

// One incoming session that was authorised.
struct HistoryEntry {
  std::string Peer;            // "peer": the caller's ID in display form
  std::string KeyFingerprint;  // "key_fingerprint": the caller's device key, when known
  std::string Address;         // "address": the caller's address, empty when it came through
                               // the server
  std::chrono::system_clock::time_point Start{};  // "start"
  std::chrono::system_clock::time_point End{};    // "end"
  bool Control = false;                           // "mode": "control" or "view"
  std::string Auth;               // "auth": "approved" (by the user), "password" or "one_time"
  std::vector<FileRecord> Files;  // "files": in the order they crossed, at most kMaxHistoryFiles

  bool operator==(const HistoryEntry&) const = default;
};

// Sessions kept (the oldest go first) and files kept per session.
inline constexpr size_t kMaxHistory = 100;
inline constexpr size_t kMaxHistoryFiles = 50;

// The history file's JSON (newest first), and back. Entries that are not objects, or lack a
// peer or a valid start, are dropped; text that is not a JSON object gives an empty history.
std::string EncodeHistory(const std::vector<HistoryEntry>& entries);
std::vector<HistoryEntry> DecodeHistory(std::string_view text);

}  // namespace service
