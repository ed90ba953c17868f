// JSON form of the session history file.
#include "service/history.h"

#include "base/json.h"

namespace service {

namespace {

base::Json EntryJson(const HistoryEntry& e) {
  base::Json j = base::Json::object();
  j["peer"] = e.Peer;
  base::SetIfNotEmpty(j, "key_fingerprint", e.KeyFingerprint);
  base::SetIfNotEmpty(j, "address", e.Address);
  j["start"] = base::FormatRFC3339(e.Start);
  j["end"] = base::FormatRFC3339(e.End);
  j["mode"] = e.Control ? "control" : "view";
  j["auth"] = e.Auth;
  base::Json files = base::Json::array();
  for (const auto& f : e.Files) {
    files.push_back({{"name", f.Name}, {"size", f.Size}, {"sent", f.Sent}});
  }
  j["files"] = std::move(files);
  return j;
}

}  // namespace

std::string EncodeHistory(const std::vector<HistoryEntry>& entries) {
  base::Json list = base::Json::array();
  for (size_t i = 0; i < entries.size() && i < kMaxHistory; ++i)
    list.push_back(EntryJson(entries[i]));
  base::Json j = base::Json::object();
  j["sessions"] = std::move(list);
  return base::DumpJsonIndented(j);
}

std::vector<HistoryEntry> DecodeHistory(std::string_view text) {
  std::vector<HistoryEntry> out;
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return out;
  const base::Json* list = base::GetField(*parsed, "sessions");
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (out.size() >= kMaxHistory) break;
    if (!item.is_object()) continue;
    HistoryEntry e;
    auto peer = base::GetString(item, "peer");
    auto start = base::ParseRFC3339(base::GetString(item, "start").value_or(""));
    if (!peer || peer->empty() || !start) continue;
    e.Peer = *peer;
    e.Start = *start;
    e.End = base::ParseRFC3339(base::GetString(item, "end").value_or("")).value_or(*start);
    e.KeyFingerprint = base::GetString(item, "key_fingerprint").value_or("");
    e.Address = base::GetString(item, "address").value_or("");
    e.Control = base::GetString(item, "mode").value_or("") == "control";
    e.Auth = base::GetString(item, "auth").value_or("");
    if (const base::Json* files = base::GetField(item, "files"); files && files->is_array()) {
      for (const auto& f : *files) {
        if (e.Files.size() >= kMaxHistoryFiles) break;
        if (!f.is_object()) continue;
        auto name = base::GetString(f, "name");
        if (!name) continue;
        e.Files.push_back({*name, base::GetInt(f, "size").value_or(-1),
                           base::GetBool(f, "sent").value_or(false)});
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace service
