// The service's road into the host session: a signaling session seen through the host's
// Signaling interface, and the host configuration built from what the service decided for one
// incoming viewer. Kept out of service.h so that users of the service do not pull in the
// WebRTC host's headers.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "host/host.h"
#include "service/service.h"

namespace sig {
class Session;
}

namespace service {

// The host's view of a signaling session (from the server or a LAN connection).
std::shared_ptr<host::Signaling> HostSignaling(std::shared_ptr<sig::Session> s);

// The host configuration for `hc`: the real screen (main display, the display list and any
// chosen display), and only when `hc` allows remote control the native input backend, session
// actions, clipboard sync and the current user's files.
host::Config MakeHostConfig(const HostConfig& hc);

// The default ServeFunc: runs the host session over `s` until it ends.
base::Error ServeHost(const base::Context& ctx, std::shared_ptr<sig::Session> s,
                      const HostConfig& hc);

}  // namespace service
