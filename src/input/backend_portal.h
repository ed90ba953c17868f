// Input injection through the desktop portal's RemoteDesktop interface (KDE Plasma and other
// Wayland desktops without Mutter's own interfaces). It drives the process's portal session,
// the one the screen cast runs on, so absolute positions refer to the streams the viewer sees.
#pragma once

#include <memory>

#include "base/result.h"
#include "input/backend.h"

namespace input {

// A backend aimed at the first shared screen. An error that says "this desktop does not allow
// remote control" when the portal grants no keyboard and pointer.
base::Result<std::shared_ptr<Backend>> OpenPortal();

}  // namespace input
