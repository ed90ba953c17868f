// The device keys this viewer has seen, as SSH keeps known hosts: per device ID (and per LAN
// address typed), the key first seen and when. A host that later presents another key under a
// remembered name is either a re-installed device or someone answering in its place; the
// viewer page warns and sends no secret until the person accepts the new key.
//
// Kept in "known_hosts.json" of the configuration directory, written atomically (0600) on
// every change:
//   {"hosts": {"<name>": {"key": "<Base64 Ed25519 public key>", "first_seen": "<RFC 3339>"}}}
// Names are what the caller remembers a host under: a device ID in its normalised nine-digit
// form (the recent list's "target"), a LAN address as typed. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace identity {

struct KnownKey {
  std::string Key;  // Base64 as signaling or the LAN greeting named it
  std::chrono::system_clock::time_point FirstSeen{};
};

// How a presented key compares with what is remembered under a connection's names.
struct KeyCheck {
  enum class State { kNew, kRemembered, kChanged };
  State state = State::kNew;
  // For kChanged: the name whose remembered key differs, and that key.
  std::string Name;
  KnownKey Old;
};

class KnownHosts {
 public:
  // Entries kept at most; the oldest first seen go first beyond it.
  static constexpr size_t kMaxEntries = 1000;

  // Reads path when it exists; an unreadable or malformed file starts empty (and is replaced
  // on the next change) so that a damaged file never locks the person out of connecting.
  // An empty path keeps everything in memory.
  explicit KnownHosts(std::string path, size_t max_entries = kMaxEntries);

  std::optional<KnownKey> Find(const std::string& name) const;
  // Compares key with every name's remembered key: kChanged when any differs (the first such
  // name), kRemembered when at least one holds it, else kNew.
  KeyCheck Check(const std::vector<std::string>& names, const std::string& key) const;
  // Records key under each name. A name that already holds this key keeps its first-seen
  // time; a name that holds another key is replaced only when replace is set (the person
  // accepted the new key).
  base::Error Remember(const std::vector<std::string>& names, const std::string& key, bool replace);
  // Records key under each name after the person accepted it in place of `replaced`, the
  // remembered key they were shown: a name that holds `replaced` takes the new key, a name
  // that holds any other key keeps it (that change was never shown).
  base::Error Accept(const std::vector<std::string>& names, const std::string& key,
                     const std::string& replaced);
  // Forgets the key of name; nothing to forget is not an error.
  base::Error Forget(const std::string& name);

 private:
  // Records key under each name; a name holding another key is replaced when replace says so.
  base::Error store(const std::vector<std::string>& names, const std::string& key,
                    const std::function<bool(const KnownKey&)>& replace);
  base::Error saveLocked();

  const std::string path_;
  const size_t max_;
  mutable std::mutex mu_;  // guards hosts_
  std::map<std::string, KnownKey> hosts_;
};

}  // namespace identity
