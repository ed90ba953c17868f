// JSON forms of the settings file and of the status snapshot.
#include "base/json.h"
#include "service/service.h"

namespace service {
namespace {

base::Json SettingsJson(const Settings& s) {
  base::Json j = base::Json::object();
  j["server"] = s.Server;
  j["allow_requests"] = s.AllowRequests;
  j["allow_control"] = s.AllowControl;
  j["one_time"] = s.OneTime;
  j["lan"] = s.LAN;
  j["auto_update"] = s.AutoUpdate;
  j["clipboard"] = s.Clipboard;
  j["files"] = s.Files;
  j["audio"] = s.Audio;
  j["curtain"] = s.Curtain;
  if (!s.Recent.empty()) {
    base::Json list = base::Json::array();
    for (const auto& r : s.Recent) {
      list.push_back({{"target", r.Target}, {"label", r.Label}, {"at", base::FormatRFC3339(r.At)}});
    }
    j["recent"] = std::move(list);
  }
  return j;
}

void SetBool(const base::Json& j, const char* key, bool& out) {
  if (auto v = base::GetBool(j, key)) out = *v;
}

base::Json StringList(const std::vector<std::string>& v) {
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

std::string EncodeSettings(const Settings& s) {
  return base::DumpJsonIndented(SettingsJson(s));
}

Settings DecodeSettings(std::string_view text, Settings defaults) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return defaults;
  const base::Json& j = *parsed;
  Settings s = std::move(defaults);
  if (auto v = base::GetString(j, "server")) s.Server = *v;
  SetBool(j, "allow_requests", s.AllowRequests);
  SetBool(j, "allow_control", s.AllowControl);
  SetBool(j, "one_time", s.OneTime);
  SetBool(j, "lan", s.LAN);
  SetBool(j, "auto_update", s.AutoUpdate);
  SetBool(j, "clipboard", s.Clipboard);
  SetBool(j, "files", s.Files);
  SetBool(j, "audio", s.Audio);
  SetBool(j, "curtain", s.Curtain);
  if (const base::Json* list = base::GetField(j, "recent"); list && list->is_array()) {
    std::vector<Recent> recent;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      Recent r;
      if (auto v = base::GetString(e, "target")) r.Target = *v;
      if (auto v = base::GetString(e, "label")) r.Label = *v;
      if (auto v = base::GetString(e, "at")) {
        if (auto t = base::ParseRFC3339(*v)) r.At = *t;
      }
      if (r.Target.empty()) continue;
      recent.push_back(std::move(r));
      if (recent.size() == kMaxRecent) break;
    }
    s.Recent = std::move(recent);
  }
  return s;
}

std::string EncodeStatus(const Status& st) {
  base::Json j = base::Json::object();
  j["rev"] = st.Revision;
  j["id"] = st.ID;
  j["id_formatted"] = st.IDFormatted;
  base::SetIfNotEmpty(j, "key_fingerprint", st.KeyFingerprint);
  j["server"] = st.Server;
  j["server_state"] = st.ServerState;
  base::SetIfNotEmpty(j, "server_error", st.ServerError);
  base::SetIfNotEmpty(j, "one_time", st.OneTime);
  j["has_password"] = st.HasPassword;
  j["lan_addrs"] = StringList(st.LANAddrs);
  base::SetIfNotEmpty(j, "lan_error", st.LANError);
  j["host_supported"] = st.HostSupported;
  j["platform"] = st.Platform;
  base::SetIfNotEmpty(j, "desktop", st.Desktop);
  base::SetIfNotEmpty(j, "desktop_error", st.DesktopError);
  j["screen_permission"] = st.ScreenPermission;
  j["control_permission"] = st.ControlPermission;
  j["default_servers"] = StringList(st.DefaultServers);
  base::SetIfNotEmpty(j, "connected_via", st.ConnectedVia);
  base::Json u = base::Json::object();
  u["enabled"] = st.Update.Enabled;
  u["current"] = st.Update.Current;
  u["available"] = st.Update.Available;
  base::SetIfNotEmpty(u, "notes", st.Update.Notes);
  u["state"] = st.Update.State;
  base::SetIfNotEmpty(u, "error", st.Update.Error);
  base::SetIfNotEmpty(u, "reason", st.Update.Reason);
  j["update"] = std::move(u);
  j["settings"] = SettingsJson(st.Settings);
  // The panel's recent list names each host's remembered key; the settings file does not
  // carry it (the key store does).
  if (base::Json* recent = j["settings"].contains("recent") ? &j["settings"]["recent"] : nullptr) {
    for (auto& e : *recent) {
      auto it = st.RecentKeys.find(e.value("target", ""));
      if (it != st.RecentKeys.end()) e["key_fingerprint"] = it->second;
    }
  }
  base::Json sessions = base::Json::array();
  for (const auto& s : st.Sessions) {
    sessions.push_back({{"id", s.ID},
                        {"peer", s.Peer},
                        {"incoming", s.Incoming},
                        {"control", s.Control},
                        {"reconnecting", s.Reconnecting},
                        {"since", base::FormatRFC3339(s.Since)}});
  }
  j["sessions"] = std::move(sessions);
  base::Json requests = base::Json::array();
  for (const auto& r : st.Requests) {
    requests.push_back(
        {{"id", r.ID}, {"peer", r.Peer}, {"expires", base::FormatRFC3339(r.Expires)}});
  }
  j["requests"] = std::move(requests);
  base::Json notices = base::Json::array();
  for (const auto& n : st.Notices) {
    notices.push_back({{"id", n.ID}, {"text", n.Text}, {"at", base::FormatRFC3339(n.At)}});
  }
  j["notices"] = std::move(notices);
  // The history's own form, as the history file has it.
  auto history = base::ParseJson(EncodeHistory(st.History));
  j["history"] = history.ok() ? (*history)["sessions"] : base::Json::array();
  return base::DumpJson(j);
}

}  // namespace service
