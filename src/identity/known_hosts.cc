#include "identity/known_hosts.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"

namespace identity {

KnownHosts::KnownHosts(std::string path, size_t max_entries)
    : path_(std::move(path)), max_(max_entries) {
  if (path_.empty()) return;
  auto text = base::ReadFile(path_);
  if (!text.ok()) return;
  auto parsed = base::ParseJson(*text);
  if (!parsed.ok() || !parsed->is_object()) return;
  const base::Json* hosts = base::GetField(*parsed, "hosts");
  if (!hosts || !hosts->is_object()) return;
  for (const auto& [name, e] : hosts->items()) {
    if (name.empty() || !e.is_object()) continue;
    KnownKey k;
    if (auto v = base::GetString(e, "key")) k.Key = *v;
    if (k.Key.empty()) continue;
    if (auto v = base::GetString(e, "first_seen")) {
      if (auto t = base::ParseRFC3339(*v)) k.FirstSeen = *t;
    }
    hosts_[name] = std::move(k);
    if (hosts_.size() >= max_) break;
  }
}

std::optional<KnownKey> KnownHosts::Find(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = hosts_.find(name);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

KeyCheck KnownHosts::Check(const std::vector<std::string>& names, const std::string& key) const {
  std::lock_guard l(mu_);
  KeyCheck c;
  for (const auto& n : names) {
    auto it = hosts_.find(n);
    if (it == hosts_.end()) continue;
    if (it->second.Key != key) {
      c.state = KeyCheck::State::kChanged;
      c.Name = n;
      c.Old = it->second;
      return c;
    }
    c.state = KeyCheck::State::kRemembered;
  }
  return c;
}

base::Error KnownHosts::Remember(const std::vector<std::string>& names, const std::string& key,
                                 bool replace) {
  return store(names, key, [replace](const KnownKey&) { return replace; });
}

base::Error KnownHosts::Accept(const std::vector<std::string>& names, const std::string& key,
                               const std::string& replaced) {
  if (replaced.empty()) return base::Error::New("no accepted key change");
  return store(names, key, [&replaced](const KnownKey& old) { return old.Key == replaced; });
}

base::Error KnownHosts::store(const std::vector<std::string>& names, const std::string& key,
                              const std::function<bool(const KnownKey&)>& replace) {
  if (key.empty()) return base::Error::New("no key to remember");
  std::lock_guard l(mu_);
  bool changed = false;
  const auto now = std::chrono::system_clock::now();
  for (const auto& n : names) {
    if (n.empty()) continue;
    auto it = hosts_.find(n);
    if (it != hosts_.end() && (it->second.Key == key || !replace(it->second))) continue;
    hosts_[n] = KnownKey{key, now};
    changed = true;
  }
  if (!changed) return {};
  // A bounded file: the entries first seen longest ago make room.
  while (hosts_.size() > max_) {
    auto oldest = std::min_element(hosts_.begin(), hosts_.end(), [](const auto& a, const auto& b) {
      return a.second.FirstSeen < b.second.FirstSeen;
    });
    hosts_.erase(oldest);
  }
  return saveLocked();
}

base::Error KnownHosts::Forget(const std::string& name) {
  std::lock_guard l(mu_);
  if (hosts_.erase(name) == 0) return {};
  return saveLocked();
}

base::Error KnownHosts::saveLocked() {
  if (path_.empty()) return {};
  base::Json hosts = base::Json::object();
  for (const auto& [name, k] : hosts_) {
    hosts[name] = {{"key", k.Key}, {"first_seen", base::FormatRFC3339UTC(k.FirstSeen)}};
  }
  base::Json j = {{"hosts", std::move(hosts)}};
  // A small file written under the lock: the table and the file never disagree about which
  // change came last.
  return base::WriteFileAtomic(path_, base::DumpJsonIndented(j) + "\n");
}

}  // namespace identity
