// Our connections to the X server. Xlib's default handlers end the whole process on an error
// reply (a window that vanished, a refused MIT-SHM attach, a keyboard mapping change) and when
// the connection breaks (the server restarted, the user logged out), which for us would end
// the service and every session with it. On connections opened here neither is fatal: an
// error reply is recorded for the owner to read (TakeError), and a broken connection only
// turns lost, every request on it then returning at once and doing nothing, until its owner
// sees Lost() and gives it up. Connections opened elsewhere keep whatever handlers were
// installed before.
//
// Shared by every module that talks to the X server (capture, input, clipboard, the window).
#pragma once

#include <X11/Xlib.h>

namespace media::x11 {

// XOpenDisplay(name) (nullptr: $DISPLAY) with the handling above; nullptr when no X server
// answers.
::Display* Open(const char* name = nullptr);
// Whether the connection to the X server broke. Thread-safe.
bool Lost(::Display* d);
// The code of the last error reply on d since the previous call (0: none), and forgets it.
int TakeError(::Display* d);
// XCloseDisplay for a connection from Open, lost or not.
void Close(::Display* d);

// The process's connection for short questions asked often (the monitors, whether the server
// has an extension), opened on first use and never closed; usable from any thread (Xlib locks
// it). nullptr when no X server answers (each call makes a round trip to tell). A new one is
// opened once it is lost or $DISPLAY names another server; the old one is kept, for a caller
// that may still hold it.
::Display* Shared();

}  // namespace media::x11
