// ICE server URLs in the browser's form ("stun:host:port", "turn:host:port?transport=udp")
// turned into the URIs the GStreamer stack takes ("stun://host:port",
// "turn://user:password@host:port?transport=udp").
#pragma once

#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace rtc {

struct StackICEServers {
  std::string stun;                  // the first STUN server, "" = none (the stack takes one)
  std::vector<std::string> turn;     // every TURN/TURNS server, with credentials
  std::vector<std::string> skipped;  // URLs that could not be used (credential-free text)
};

StackICEServers ConvertICEServers(const std::vector<ICEServer>& servers);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string EscapeUserInfo(std::string_view s);

}  // namespace rtc
