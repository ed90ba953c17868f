// X connections of this module. Xlib's default error handler ends the process, which a
// refused request (a keyboard mapping change, a vanished window) must not do; errors on our
// connections are therefore dropped, and errors on other connections still reach whatever
// handler was installed before.
#pragma once

#include <X11/Xlib.h>

namespace input {

// XOpenDisplay(nullptr) with the error handling above, surviving the X server's end
// (media::x11); nullptr when there is no X server.
Display* OpenXDisplay();
void CloseXDisplay(Display* d);

}  // namespace input
