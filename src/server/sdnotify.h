// Tells the service manager how the server is doing, the way sd_notify(3) does: one datagram
// to the Unix socket named in $NOTIFY_SOCKET (a path, or "@name" for the abstract namespace).
// systemd starts a Type=notify unit's followers only once "READY=1" arrives, so it is sent
// after the listening socket is open. Without $NOTIFY_SOCKET nothing is sent.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

// Sends `state` (newline-separated "KEY=value" lines) to the socket `address`. An empty
// address sends nothing and succeeds.
base::Error Notify(const std::string& address, std::string_view state);
// Notify to $NOTIFY_SOCKET.
base::Error NotifyManager(std::string_view state);

}  // namespace server
