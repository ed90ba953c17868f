// The bar as X11 windows of our own, one at the top centre of every monitor (RandR monitors):
// override-redirect (no window manager frames, moves or hides them), raised again whenever
// something covers them. They are drawn with the server's core font, so they need nothing
// beyond Xlib.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/viewed_bar.h"
#include "media/x11/connection_linux.h"

namespace app {
namespace {

constexpr int kHeight = 36;
constexpr int kPad = 12;
constexpr int kButtonHeight = 26;
constexpr int kButtonGap = 8;
// The poll timeout: after this long with no X event and no wake-up, the loop looks at the monitors
// again and raises the bars.
constexpr int kRaiseEveryMs = 2000;

const char kStopLabel[] = "Stop control";
const char kDisconnectLabel[] = "Disconnect";

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The bar on one monitor: its window and its two buttons.
struct Pane {
  // The buttons are children of win: their positions are relative to it, and they move and
  // disappear with it.
  Window win = 0, stop = 0, disc = 0;
};

// Show and Hide just record the wanted content under mu_ and wake the loop, which brings the
// windows in line with it. Once Init has started the thread, X calls are made there alone, until
// the destructor has joined it.
class X11Bar final : public BarWindow {
 public:
  X11Bar(::Display* d, std::function<void(BarButton)> pressed, base::LoggerPtr log)
      : d_(d), pressed_(std::move(pressed)), log_(std::move(log)) {}

  ~X11Bar() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    // quit_ is set before the wake-up so that the woken loop sees it. The join must precede the
    // cleanup below, because the loop uses the panes, the display and the pipe until it returns.
    // It also waits for a running pressed_ callback, so that callback must not destroy the bar.
    Wake();
    if (thread_.joinable()) thread_.join();
    for (const Pane& p : panes_) XDestroyWindow(d_, p.win);  // and its buttons
    if (font_) XFreeFont(d_, font_);
    if (gc_) XFreeGC(d_, gc_);
    media::x11::Close(d_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  base::Error Init() {
    // Non-blocking at both ends: Wake cannot hang on a full pipe, and the draining read in Loop
    // ends when the pipe is empty.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      return base::Error::New("app: bar: pipe: " + std::system_category().message(errno));
    font_ = XLoadQueryFont(d_, "-*-helvetica-bold-r-normal--14-*-*-*-*-*-iso8859-1");
    // If this font is missing too, font_ stays null and TextWidth and Baseline fall back to
    // estimates.
    if (!font_) font_ = XLoadQueryFont(d_, "fixed");
    gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    if (font_) XSetFont(d_, gc_, font_->fid);
    XFlush(d_);
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      return base::Error::New(std::string("app: bar: start: ") + e.what());
    }
    return {};
  }

  void Show(const BarContent& c) override {
    {
      std::lock_guard lk(mu_);
      want_ = c;
    }
    Wake();
  }

  void Hide() override {
    {
      std::lock_guard lk(mu_);
      want_.reset();
    }
    Wake();
  }

 private:
  unsigned long Pixel(int r, int g, int b) {
    XColor c{};
    // X colour channels have 16 bits; times 257 spreads 8 bits over the full range: 0xff becomes
    // 0xffff and 0x20 becomes 0x2020.
    c.red = static_cast<unsigned short>(r * 257);
    c.green = static_cast<unsigned short>(g * 257);
    c.blue = static_cast<unsigned short>(b * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    // Without a free colour the nearer of white and black is used, split at about half of the
    // largest sum, 765. The bar's background (32 + 33 + 36 = 101) turns black and its border (138
    // + 180 + 248 = 566) white.
    if (!XAllocColor(d_, DefaultColormap(d_, DefaultScreen(d_)), &c))
      return r + g + b > 384 ? WhitePixel(d_, DefaultScreen(d_))
                             : BlackPixel(d_, DefaultScreen(d_));
    return c.pixel;
  }

  void Wake() {
    char b = 1;
    // A failed write to a full pipe loses nothing: the bytes already in it will wake the loop.
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  }

  Pane NewPane() {
    Pane p;
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = Pixel(0x20, 0x21, 0x24);
    a.border_pixel = Pixel(0x8a, 0xb4, 0xf8);
    a.event_mask = ExposureMask | ButtonPressMask | VisibilityChangeMask;
    // Position and width are placeholders until Layout sets them, before the window is first
    // mapped.
    p.win = XCreateWindow(d_, RootWindow(d_, screen), 0, 0, 100, kHeight, 1, CopyFromParent,
                          InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
    // Each button a window of its own, named by its label.
    XSetWindowAttributes ba{};
    ba.background_pixel = Pixel(0x3c, 0x40, 0x43);
    ba.border_pixel = a.border_pixel;
    ba.event_mask = ExposureMask | ButtonPressMask;
    for (Window* b : {&p.stop, &p.disc}) {
      *b = XCreateWindow(d_, p.win, 0, 0, 10, kButtonHeight, 1, CopyFromParent, InputOutput,
                         CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &ba);
    }
    XStoreName(d_, p.stop, kStopLabel);
    XStoreName(d_, p.disc, kDisconnectLabel);
    // Disconnect is offered whenever the bar is up, so it is mapped once here; Layout maps and
    // unmaps the other button.
    XMapWindow(d_, p.disc);
    XClassHint cls{const_cast<char*>("corvane-bar"), const_cast<char*>("Corvane")};
    XSetClassHint(d_, p.win, &cls);
    // What the window is, for window managers and tools that look (it asks for nothing).
    Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    Atom notification = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    XChangeProperty(d_, p.win, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&notification), 1);
    // Whose it is (several of our processes may share a display).
    long pid = static_cast<long>(getpid());
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, hence the
    // widened pid.
    XChangeProperty(d_, p.win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    return p;
  }

  int TextWidth(const std::string& s) const {
    return font_ ? XTextWidth(font_, s.data(), static_cast<int>(s.size()))
                 : static_cast<int>(s.size()) * 7;
  }

  // Every active monitor (or the whole screen) in root coordinates, the primary first.
  std::vector<Rect> Monitors() {
    std::vector<Rect> out;
    int n = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* m = XRRGetMonitors(d_, DefaultRootWindow(d_), True, &n);
    if (m) {
      for (int i = 0; i < n; ++i) {
        Rect r{m[i].x, m[i].y, m[i].width, m[i].height};
        if (r.w <= 0 || r.h <= 0) continue;
        if (m[i].primary)
          out.insert(out.begin(), r);
        else
          out.push_back(r);
      }
      XRRFreeMonitors(m);
    }
    // Keeps the list from being empty, so a shown bar has at least one pane.
    if (out.empty())
      out.push_back(
          {0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))});
    return out;
  }

  // One pane per monitor, each at its monitor's top edge; new panes are mapped when the bar
  // is shown.
  void Layout() {
    // Callers must have checked that shown_ is set.
    const BarContent& c = *shown_;
    monitors_ = Monitors();
    // Existing panes are reused and just the surplus is destroyed; after both loops panes_[i]
    // belongs to monitors_[i].
    while (panes_.size() > monitors_.size()) {
      XDestroyWindow(d_, panes_.back().win);
      panes_.pop_back();
    }
    while (panes_.size() < monitors_.size()) panes_.push_back(NewPane());
    // (36 - 26) / 2 - 1 = 4: with its one-pixel borders a button is 28 high, which leaves 4 above
    // and 4 below.
    const int y = (kHeight - kButtonHeight) / 2 - 1;
    const int stopW = TextWidth(kStopLabel) + 2 * kPad;
    const int discW = TextWidth(kDisconnectLabel) + 2 * kPad;
    std::string name = "Corvane: " + c.Text;
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom netName = XInternAtom(d_, "_NET_WM_NAME", False);
    for (size_t i = 0; i < panes_.size(); ++i) {
      const Pane& p = panes_[i];
      const Rect& mon = monitors_[i];
      // w runs from left to right as the place for the next item. With no font, "A is viewing this
      // computer" is 26 * 7 = 182 wide, so Disconnect starts at 12 + 182 + 12 = 206. The button
      // adds 94 + 2 for its borders + 12, which makes the bar 314 wide. Stop control, when
      // offered, puts 108 + 2 + 8 = 118 in between.
      int w = kPad + TextWidth(c.Text) + kPad;
      if (c.StopControl) {
        XMoveResizeWindow(d_, p.stop, w, y, stopW, kButtonHeight);
        XMapWindow(d_, p.stop);
        w += stopW + 2 + kButtonGap;
      } else {
        XUnmapWindow(d_, p.stop);
      }
      XMoveResizeWindow(d_, p.disc, w, y, discW, kButtonHeight);
      w += discW + 2 + kPad;
      // The bar's own borders lie outside w, so a 1920 wide monitor allows 1918. The floor of 100
      // keeps the width positive on a tiny monitor, as X rejects a width of zero.
      w = std::min(w, std::max(mon.w - 2, 100));
      XMoveResizeWindow(d_, p.win, mon.x + (mon.w - w) / 2, mon.y, w, kHeight);
      // The text in the window's name too: what tools (and assistive technology) read.
      XChangeProperty(d_, p.win, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(name.data()),
                      static_cast<int>(name.size()));
      XChangeProperty(d_, p.win, netName, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(name.data()),
                      static_cast<int>(name.size()));
      XMapRaised(d_, p.win);
    }
  }

  void DrawButton(Window b, const char* label) {
    XClearWindow(d_, b);
    XSetForeground(d_, gc_, Pixel(0xff, 0xff, 0xff));
    const std::string s(label);
    XDrawString(d_, b, gc_, kPad, Baseline(0, kButtonHeight), s.data(), static_cast<int>(s.size()));
  }

  int Baseline(int y, int h) const {
    if (!font_) return y + h / 2 + 5;
    // Centres the font's full height. With an ascent of 11 and a descent of 3 in a height of 36,
    // the baseline is (36 + 11 - 3) / 2 = 22, so the text spans 11 to 25 with 11 free on either
    // side.
    return y + (h + font_->ascent - font_->descent) / 2;
  }

  void Draw() {
    if (!shown_) return;
    for (const Pane& p : panes_) {
      XClearWindow(d_, p.win);
      XSetForeground(d_, gc_, Pixel(0xff, 0xff, 0xff));
      XDrawString(d_, p.win, gc_, kPad, Baseline(0, kHeight), shown_->Text.data(),
                  static_cast<int>(shown_->Text.size()));
      if (shown_->StopControl) DrawButton(p.stop, kStopLabel);
      DrawButton(p.disc, kDisconnectLabel);
    }
  }

  void Apply() {
    std::optional<BarContent> want;
    {
      // Copied out so that no X call runs under mu_ and Show and Hide never wait for the server.
      // Several calls between two rounds collapse into the last one.
      std::lock_guard lk(mu_);
      want = want_;
    }
    if (want == shown_) return;
    shown_ = want;
    if (!shown_) {
      // Hidden panes are kept for the next Show.
      for (const Pane& p : panes_) XUnmapWindow(d_, p.win);
      XFlush(d_);
      return;
    }
    Layout();
    Draw();
    XFlush(d_);
  }

  void Loop() {
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (quit_) return;
      }
      // After this return the thread stays joinable, and Show and Hide still work but have no
      // effect.
      if (media::x11::Lost(d_)) {
        log_->Warn("the bar lost its X server");
        return;
      }
      Apply();
      // Drained before the poll, because Xlib may already have read events into its own queue
      // during Apply, and the poll on the socket would not report those.
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        // Events left from before the bar was hidden are dropped; the branches below rely on
        // shown_ being set.
        if (!shown_) continue;
        const Window w = ev.xany.window;
        // A count above zero means more exposures follow; waiting for the last saves redrawing
        // every pane for each.
        if (ev.type == Expose && ev.xexpose.count == 0) {
          Draw();
        } else if (ev.type == VisibilityNotify && ev.xvisibility.state != VisibilityUnobscured) {
          XRaiseWindow(d_, w);
        } else if (ev.type == ButtonPress && ev.xbutton.button == Button1) {
          for (const Pane& p : panes_) {
            // A click queued before the button was withdrawn is ignored. The callback runs here
            // without mu_ held, so it may call Show or Hide, but the bar does not redraw until it
            // returns.
            if (w == p.stop && shown_->StopControl) {
              pressed_(BarButton::StopControl);
            } else if (w == p.disc) {
              pressed_(BarButton::Disconnect);
            }
          }
        }
      }
      XFlush(d_);
      if (::poll(fds, 2, kRaiseEveryMs) == 0 && shown_) {
        // A monitor added, removed or moved: a pane for each again.
        if (Monitors() != monitors_) {
          Layout();
          Draw();
        }
        // Above what was opened meanwhile, also without a visibility event.
        for (const Pane& p : panes_) XRaiseWindow(d_, p.win);
      }
      char buf[64];
      // Emptied before the next Apply, not after it: content is stored before its byte is written,
      // so whatever these bytes announced is already in want_.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  ::Display* const d_;
  const std::function<void(BarButton)> pressed_;
  const base::LoggerPtr log_;
  int wake_[2] = {-1, -1};
  XFontStruct* font_ = nullptr;
  GC gc_ = nullptr;
  std::thread thread_;

  std::mutex mu_;
  // Empty means hidden.
  std::optional<BarContent> want_;  // guarded by mu_
  bool quit_ = false;               // guarded by mu_

  // The window's thread only.
  std::optional<BarContent> shown_;
  std::vector<Pane> panes_;
  // Same order and length as panes_; compared with a fresh list to notice changes.
  std::vector<Rect> monitors_;  // where the panes are
};

}  // namespace

base::Result<std::unique_ptr<BarWindow>> NewBarWindow(std::function<void(BarButton)> pressed,
                                                      base::LoggerPtr log) {
  ::Display* d = media::x11::Open();
  if (!d) return base::Error::New("app: bar: no X display");
  auto bar = std::make_unique<X11Bar>(d, std::move(pressed), base::OrDefault(std::move(log)));
  // On failure bar's destructor closes the display and frees whatever Init had made.
  if (base::Error err = bar->Init()) return err;
  return std::unique_ptr<BarWindow>(std::move(bar));
}

}  // namespace app
