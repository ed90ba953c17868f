// Chromium offers no minimum window size for app windows over DevTools, so the hint is put
// on its X11 windows directly; window managers then keep the window from getting smaller.
#include "app/window_x11_linux.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "media/x11/connection_linux.h"

namespace app {
namespace {

bool HasPid(Display* d, Window w, Atom pidAtom, pid_t pid) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    match = format == 32 && n == 1 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  return match;
}

// Client windows carrying pid among the children of root, descending one level for window
// managers that reparent their clients into frames.
void Collect(Display* d, Window parent, Atom pidAtom, pid_t pid, int depth,
             std::vector<Window>& out) {
  Window root, par;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &par, &kids, &n)) return;
  for (unsigned int i = 0; i < n; i++) {
    if (HasPid(d, kids[i], pidAtom, pid)) {
      out.push_back(kids[i]);
    } else if (depth > 0) {
      Collect(d, kids[i], pidAtom, pid, depth - 1, out);
    }
  }
  if (kids) XFree(kids);
}

}  // namespace

bool SetMinimumSize(pid_t pid, int width, int height) {
  // Windows may vanish while we look at them, the X server too; neither is worth dying for,
  // and on this connection neither is fatal.
  Display* d = media::x11::Open();
  if (!d) return false;
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  std::vector<Window> wins;
  Collect(d, DefaultRootWindow(d), pidAtom, pid, 1, wins);
  bool done = false;
  for (Window w : wins) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable) continue;
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(d, w, &hints, &supplied);
    done = true;
    if ((hints.flags & PMinSize) && hints.min_width == width && hints.min_height == height)
      continue;
    hints.flags |= PMinSize;
    hints.min_width = width;
    hints.min_height = height;
    XSetWMNormalHints(d, w, &hints);
  }
  XSync(d, False);
  media::x11::Close(d);
  return done;
}

}  // namespace app
