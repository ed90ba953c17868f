// X11 details of the browser window that the DevTools protocol does not reach.
#pragma once

#include <sys/types.h>

namespace app {

// Sets the minimum size hint on the top-level windows of process pid on $DISPLAY, keeping
// their other size hints (a window that already has it is left alone). False when no such
// window is there (yet) or there is no display.
bool SetMinimumSize(pid_t pid, int width, int height);

}  // namespace app
