// Connections to the X server that outlive it. Xlib ends the whole process when a connection
// to the X server breaks (the server restarted, the user logged out), which for us would end
// the service and every session with it instead of one capture. Connections opened here only
// turn lost: every request on them then returns at once and does nothing, and their owner
// sees Lost() and gives them up. Connections opened elsewhere keep Xlib's behaviour.
//
// Shared by every module that talks to the X server (capture, input, clipboard, the window).
#pragma once

#include <X11/Xlib.h>

namespace media::x11 {

// XOpenDisplay(name) (nullptr: $DISPLAY) made to survive the server's end; nullptr when no
// X server answers.
::Display* Open(const char* name = nullptr);
// Whether the connection to the X server broke. Thread-safe.
bool Lost(::Display* d);
// XCloseDisplay for a connection from Open, lost or not.
void Close(::Display* d);

}  // namespace media::x11
