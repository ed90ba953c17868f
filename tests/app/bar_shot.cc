// Shows the being-viewed bar on $DISPLAY for a screenshot (scripts/docs-screenshots.sh):
// paints the desktop behind it in the colour given as "#rrggbb", shows the bar for a viewer
// with control, prints the first bar's rectangle as "x y w h" once it is on the screen, and
// keeps it there until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/viewed_bar.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
  const std::string colour = argc > 1 ? argv[1] : "#3a6ea5";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bar_shot: no X display\n");
    return 1;
  }
  XColor c;
  if (XParseColor(d, DefaultColormap(d, DefaultScreen(d)), colour.c_str(), &c) &&
      XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) {
    XSetWindowBackground(d, DefaultRootWindow(d), c.pixel);
    XClearWindow(d, DefaultRootWindow(d));
    XFlush(d);
  }
  auto bar = app::NewBarWindow([](app::BarButton) {}, nullptr);
  if (!bar.ok()) {
    std::fprintf(stderr, "bar_shot: %s\n", bar.error().Message().c_str());
    return 1;
  }
  (*bar)->Show({"123 456 789 is controlling this computer", true});
  for (int i = 0; i < 200; i++) {
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n);
    for (unsigned int k = 0; k < n; k++) {
      XClassHint cls{};
      if (!XGetClassHint(d, kids[k], &cls)) continue;
      bool ours = std::string(cls.res_name) == "corvane-bar";
      XFree(cls.res_name);
      XFree(cls.res_class);
      XWindowAttributes a;
      if (!ours || !XGetWindowAttributes(d, kids[k], &a) || a.map_state != IsViewable) continue;
      // Give the bar a moment to draw its text, then say where it is (with a margin of the
      // desktop around it).
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const int m = 8, bw = a.border_width;
      std::printf("%d %d %d %d\n", std::max(a.x - m, 0), std::max(a.y, 0), a.width + 2 * bw + 2 * m,
                  a.height + 2 * bw + m);
      std::fflush(stdout);
      XFree(kids);
      char buf[16];
      while (read(0, buf, sizeof buf) > 0) {
      }
      return 0;
    }
    if (kids) XFree(kids);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "bar_shot: the bar did not appear\n");
  return 1;
}
