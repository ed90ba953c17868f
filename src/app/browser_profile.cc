#include "app/browser_profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/json.h"

namespace app {

base::Error PrepareBrowserProfile(const std::string& profileDir) {
  std::string dir = base::JoinPath(profileDir, "Default");
  for (const std::string& d : {profileDir, dir}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Error::New("window: create " + d + ": " + strerror(errno));
  }
  std::string path = base::JoinPath(dir, "Preferences");
  base::Json prefs = base::Json::object();
  if (auto text = base::ReadFile(path)) {
    auto parsed = base::ParseJson(*text);
    if (parsed && parsed->is_object()) prefs = std::move(*parsed);
  }
  auto object = [&](const char* key) -> base::Json& {
    base::Json& v = prefs[key];
    if (!v.is_object()) v = base::Json::object();
    return v;
  };
  prefs["credentials_enable_service"] = false;
  prefs["credentials_enable_autosignin"] = false;
  object("profile")["password_manager_enabled"] = false;
  base::Json& autofill = object("autofill");
  autofill["profile_enabled"] = false;
  autofill["credit_card_enabled"] = false;
  object("translate")["enabled"] = false;
  return base::WriteFileAtomic(path, base::DumpJson(prefs));
}

}  // namespace app
