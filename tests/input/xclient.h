// A small X client for the tests: a window of its own that records the pointer and key
// events it receives, so the tests observe injected input the way an application would.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace input::testing {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class XClient {
 public:
  // An X server resets when its last client leaves and refuses connections meanwhile, which
  // happens between tests; so connecting is retried for a while.
  XClient() {
    if (!std::getenv("DISPLAY")) return;
    for (int i = 0; i < 200 && !d_; i++) {
      d_ = XOpenDisplay(nullptr);
      if (!d_) usleep(50000);
    }
  }
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  // The main display: the primary RandR monitor, else the leftmost, else the root window.
  Rect MainDisplay() {
    Window root = DefaultRootWindow(d_);
    Rect r{0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d_, root, True, &n);
    int pick = -1;
    for (int i = 0; i < n; i++) {
      if (pick < 0 || (m[i].primary && !m[pick].primary) ||
          (m[i].primary == m[pick].primary && m[i].x < m[pick].x)) {
        pick = i;
      }
    }
    if (pick >= 0) r = Rect{m[pick].x, m[pick].y, m[pick].width, m[pick].height};
    if (m) XRRFreeMonitors(m);
    return r;
  }

  // An override-redirect window on top at r, with the keyboard focus.
  Window OpenWindow(Rect r) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                   KeyReleaseMask | StructureNotifyMask;
    Window w = XCreateWindow(d_, DefaultRootWindow(d_), r.x, r.y, unsigned(r.w), unsigned(r.h), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w);
    Next([](XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(d_, w, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
    return w;
  }

  // Waits (up to 10 s) for an event matching `want`; keyboard-map changes are applied on the
  // way. False when none came.
  bool Next(const std::function<bool(XEvent&)>& want, XEvent* out = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (want(e)) {
          if (out) *out = e;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, int(left.count()));
    }
  }

  // The keysym a key press produces, as an application reads it.
  static KeySym Sym(XEvent& e) {
    char buf[16];
    KeySym ks = NoSymbol;
    XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
    return ks;
  }

  void Pointer(int* x, int* y) {
    Window root, child;
    int wx, wy;
    unsigned mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, x, y, &wx, &wy, &mask);
  }

 private:
  Display* d_ = nullptr;
};

}  // namespace input::testing
