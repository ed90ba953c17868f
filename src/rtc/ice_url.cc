#include "rtc/ice_url.h"

#include <cstdio>

namespace rtc {

std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

StackICEServers ConvertICEServers(const std::vector<ICEServer>& servers) {
  StackICEServers out;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      size_t colon = url.find(':');
      std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
      std::string rest = colon == std::string::npos ? "" : url.substr(colon + 1);
      // Tolerate the "scheme://" form as well.
      if (rest.starts_with("//")) rest.erase(0, 2);
      if (rest.empty() || rest.find('@') != std::string::npos) {
        out.skipped.push_back(scheme + ":" + rest.substr(rest.find('@') + 1));
        continue;
      }
      if (scheme == "stun" || scheme == "stuns") {
        if (out.stun.empty()) out.stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        out.turn.push_back(scheme + "://" + EscapeUserInfo(s.username) + ":" +
                           EscapeUserInfo(s.credential) + "@" + rest);
      } else {
        out.skipped.push_back(url);
      }
    }
  }
  return out;
}

}  // namespace rtc
