// A small X client for the browser tests: it stands in for the person at a screen. It shows
// a window that covers the screen and reports the pointer presses and keys that reach it, and
// it reads and writes the clipboard of its display on request. Line protocol:
//   stdin   "clip-set TEXT"  -> stdout "ok" (or "err MSG"); the clipboard stays ours while we run
//           "clip-get"       -> stdout "clip TEXT" (newlines as spaces)
//           "click X Y"      -> a left click at screen position X Y through XTest; "ok"
//   stdout  "ready W H" once the window is mapped and focused,
//           "press B X Y", "release B X Y", "key NAME TEXT" as events arrive.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "clipboard/native.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// What the screen shows: a title and the latest events, so that a screenshot of the remote
// picture tells what arrived.
struct Board {
  Display* d;
  Window win;
  GC gc;
  int lineHeight;
  std::deque<std::string> lines;

  void Add(const std::string& line) {
    lines.push_back(line);
    if (lines.size() > 12) lines.pop_front();
    Draw();
  }

  void Draw() {
    XClearWindow(d, win);
    std::string title = "Corvane test screen";
    XDrawString(d, win, gc, 40, 20 + lineHeight, title.data(), static_cast<int>(title.size()));
    int y = 40 + 3 * lineHeight;
    for (const auto& l : lines) {
      XDrawString(d, win, gc, 40, y, l.data(), static_cast<int>(l.size()));
      y += lineHeight + 6;
    }
    XFlush(d);
  }
};

void Command(Display* d, const std::string& line) {
  int x = 0, y = 0;
  if (std::sscanf(line.c_str(), "click %d %d", &x, &y) == 2) {
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    Say("ok");
  } else if (line.rfind("clip-set ", 0) == 0) {
    base::Error err = clipboard::writeText(line.substr(9));
    Say(err ? "err " + err.Message() : "ok");
  } else if (line == "clip-get") {
    auto text = clipboard::readText();
    std::string t = text ? *text : std::string();
    for (char& c : t)
      if (c == '\n' || c == '\r') c = ' ';
    Say("clip " + t);
  }
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    Say("err no display");
    return 1;
  }
  int screen = DefaultScreen(d);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x2d6a4f;
  attrs.override_redirect = True;  // no window manager here: keep exactly this geometry
  attrs.event_mask =
      ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask | ExposureMask;
  Window win =
      XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XStoreName(d, win, "xprobe");
  XGCValues gcv{};
  gcv.foreground = 0xffffff;
  GC gc = XCreateGC(d, win, GCForeground, &gcv);
  int lineHeight = 13;
  for (const char* name : {"10x20", "9x15", "fixed"}) {
    if (XFontStruct* f = XLoadQueryFont(d, name)) {
      XSetFont(d, gc, f->fid);
      lineHeight = f->ascent + f->descent;
      break;
    }
  }
  Board shown{d, win, gc, lineHeight, {}};
  XMapRaised(d, win);
  XFlush(d);

  std::string pending;
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      switch (ev.type) {
        case Expose:
          if (ev.xexpose.count == 0) shown.Draw();
          break;
        case MapNotify:
          XSetInputFocus(d, win, RevertToParent, CurrentTime);
          XSync(d, False);
          Say("ready " + std::to_string(w) + " " + std::to_string(h));
          break;
        case ButtonPress:
        case ButtonRelease: {
          // Keep the keyboard with us whatever else appeared on the screen meanwhile.
          if (ev.type == ButtonPress) XSetInputFocus(d, win, RevertToParent, CurrentTime);
          std::string line = std::string(ev.type == ButtonPress ? "press " : "release ") +
                             std::to_string(ev.xbutton.button) + " " +
                             std::to_string(ev.xbutton.x) + " " + std::to_string(ev.xbutton.y);
          Say(line);
          shown.Add(line);
          break;
        }
        case KeyPress: {
          char buf[16] = {};
          KeySym sym = NoSymbol;
          int n = XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, nullptr);
          const char* name = XKeysymToString(sym);
          std::string line =
              std::string("key ") + (name ? name : "?") + " " + std::string(buf, n > 0 ? n : 0);
          Say(line);
          shown.Add(line);
          break;
        }
        default:
          break;
      }
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r <= 0) break;  // the test is gone
      pending.append(buf, static_cast<size_t>(r));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        Command(d, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  XCloseDisplay(d);
  return 0;
}
