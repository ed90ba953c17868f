// Input injection on a GNOME Wayland session: Mutter's RemoteDesktop interface. Pointer
// positions go to a screen-cast stream of the aimed monitor (absolute motion is only defined
// relative to a stream), keys go by evdev code and typed text by keysym.
#pragma once

#include <memory>

#include "base/result.h"
#include "input/backend.h"

namespace input {

// A backend aimed at the primary monitor; it also implements Typer and ScreenSetter.
base::Result<std::shared_ptr<Backend>> OpenWayland();

}  // namespace input
