// The host's end of the "input" channel for the browser tests: the messages a viewer page
// sent are applied by the real controller and X backend to an X server of this process's own
// (a private Xvfb), so a test sees what the page's input leaves on a host. Line protocol:
//   stdin   one "input" channel message (JSON) per line -> applied, no answer
//           "held"  -> stdout "held KEYCODES; BUTTONS" once everything before it has reached
//                      the X server: the keycodes down in the server's keymap and the
//                      pointer buttons down (numbers separated by spaces, either may be empty)
//           "close" -> the session ends (the controller closes), then as "held"
//           "events" (with --events) -> stdout "events E E ...": what a window covering the
//                      screen, holding the keyboard focus, received since the last "events":
//                      "b<N>+" / "b<N>-" for a button pressed / released, "k:<keysym>" for a
//                      key pressed ("k:h", "k:BackSpace", "k:Return")
//   stdout  "ready" once the X server runs.
#include <cstring>
#include <iostream>
#include <string>

#include "../media/test_x11.h"
#include "input/controller.h"
#include "input/native.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace {

// Moves the pointer through the backend to a place of its own and waits until the server
// shows it there: the backend's earlier requests have then been processed as well.
void Settle(input::Backend& b, Display* d, int n) {
  const double x = (n % 2) ? 0.25 : 0.75;
  b.Move(x, 0.5, 0);
  const int want = int(x * DisplayWidth(d, DefaultScreen(d)));
  for (int i = 0; i < 1000; i++) {
    Window root, child;
    int rx = -1, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (rx == want) return;
    usleep(10000);
  }
}

std::string Held(Display* d) {
  char keys[32];
  XQueryKeymap(d, keys);
  std::string out = "held";
  for (int code = 0; code < 256; code++) {
    if (keys[code / 8] & (1 << (code % 8))) out += " " + std::to_string(code);
  }
  out += ";";
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask};
  for (int b = 0; b < 3; b++) {
    if (mask & masks[b]) out += " " + std::to_string(b + 1);
  }
  return out;
}

// A window over the whole screen that gets the pointer's buttons and the keyboard.
class Recorder {
 public:
  bool Open() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return false;
    const int s = DefaultScreen(d_);
    win_ = XCreateSimpleWindow(d_, RootWindow(d_, s), 0, 0, DisplayWidth(d_, s),
                               DisplayHeight(d_, s), 0, 0, 0);
    XSelectInput(d_, win_,
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask);
    XMapRaised(d_, win_);
    for (XEvent e;;) {
      XNextEvent(d_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSync(d_, False);
    return true;
  }
  // What arrived; call once the backend's requests have reached the server.
  std::string Take() {
    XSync(d_, False);
    std::string out = "events";
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        out += " b" + std::to_string(e.xbutton.button) + (e.type == ButtonPress ? "+" : "-");
      } else if (e.type == KeyPress) {
        char buf[16] = {};
        KeySym sym = 0;
        XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
        const char* name = XKeysymToString(sym);
        out += std::string(" k:") + (name ? name : "?");
      } else if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      }
    }
    return out;
  }

 private:
  Display* d_ = nullptr;
  Window win_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  media_test::PrivateX x;
  if (!x.Start(640, 480)) {
    std::cerr << "inputsink: no Xvfb\n";
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  auto b = input::Open();
  if (!d || !b.ok()) {
    std::cerr << "inputsink: no X backend\n";
    return 1;
  }
  Recorder rec;
  const bool events = argc > 1 && std::strcmp(argv[1], "--events") == 0;
  if (events && !rec.Open()) {
    std::cerr << "inputsink: no recording window\n";
    return 1;
  }
  auto ctrl = input::NewController(*b);
  ctrl->SetLocalPriority(false);
  std::cout << "ready" << std::endl;
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    if (events && line == "events") {
      Settle(**b, d, n++);
      std::cout << rec.Take() << std::endl;
    } else if (line == "held" || line == "close") {
      if (line == "close") ctrl->Close();
      Settle(**b, d, n++);
      std::cout << Held(d) << std::endl;
    } else if (auto err = ctrl->HandleMessage(line)) {
      std::cerr << "inputsink: " << err.Message() << "\n";
    }
  }
  ctrl.reset();
  b->reset();
  XCloseDisplay(d);
  return 0;
}
