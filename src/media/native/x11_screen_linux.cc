/*
 * Captures one monitor of an X screen as 32-bit pixels with the mouse pointer drawn in. Setup
 * connects, picks the monitor and subscribes to damage, cursor and RandR events; Resize then
 * derives the source rectangle and allocates the image. In the capture loop WaitForChange sleeps
 * until the connection has something to read, Poll drains the events and tells whether a new
 * picture is needed, and Grab reads the pixels and blends the pointer at the position last
 * recorded. mustGrab_ links the two: a grab that fails makes the next Poll report a change again.
 */
#include "media/native/x11_screen_linux.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/x11/connection_linux.h"

namespace media {

namespace {

// Errors on our connections (a grab that races a resolution change, a refused MIT-SHM
// attach) are expected: x11::TakeError reads them.
using x11::TakeError;

// Monotonic, so that setting the wall clock neither stalls nor hurries the periodic geometry
// check.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The rectangles are half-open, so ones that only touch do not intersect: x 0 with width 10
// against x 10 fails at 10 < 10.
bool Intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

}  // namespace

void* OpenX11() {
  return x11::Open();
}

void CloseX11(void* p) {
  x11::Close(static_cast<Display*>(p));
}

std::string X11DisplayName() {
  const char* n = std::getenv("DISPLAY");
  return n ? n : "";
}

std::vector<X11Monitor> ListMonitors(void* p) {
  auto* d = static_cast<Display*>(p);
  std::vector<X11Monitor> out;
  if (!d) return out;
  Window root = DefaultRootWindow(d);
  int evBase = 0, errBase = 0, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5; an older server takes the whole-screen branch below.
  bool monitors = XRRQueryExtension(d, &evBase, &errBase) && XRRQueryVersion(d, &major, &minor) &&
                  (major > 1 || (major == 1 && minor >= 5));
  if (monitors) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; m && i < n; i++) {
      X11Monitor mon;
      // The monitor's name atom serves as its id, which RefreshMonitor later uses to find the same
      // monitor again after a layout change.
      mon.id = uint32_t(m[i].name);
      char* name = XGetAtomName(d, m[i].name);
      if (name) {
        mon.name = name;
        XFree(name);
      }
      mon.x = m[i].x;
      mon.y = m[i].y;
      mon.w = m[i].width;
      mon.h = m[i].height;
      mon.primary = m[i].primary;
      if (mon.w <= 0 || mon.h <= 0) continue;
      // Outputs that show the same picture (a mirror set) form one display; the first kept.
      bool mirror = false;
      for (const auto& o : out) {
        if (o.x == mon.x && o.y == mon.y && o.w == mon.w && o.h == mon.h) mirror = true;
      }
      if (mirror) {
        // The entry kept takes over the primary mark, which would otherwise be lost with the
        // dropped mirror.
        if (mon.primary) {
          for (auto& o : out) {
            if (o.x == mon.x && o.y == mon.y && o.w == mon.w && o.h == mon.h) o.primary = true;
          }
        }
        continue;
      }
      out.push_back(mon);
    }
    if (m) XRRFreeMonitors(m);
  }
  if (out.empty()) {
    // No RandR monitors: the whole screen is the one display.
    XWindowAttributes a;
    // The list can be empty only when this fails too, which is why Setup checks for it.
    if (!XGetWindowAttributes(d, root, &a)) return out;
    X11Monitor mon;
    mon.id = uint32_t(root);
    mon.w = a.width;
    mon.h = a.height;
    out.push_back(mon);
  }
  // From here on the list is brought to exactly one primary entry, which Setup relies on when
  // display 0 is asked for.
  bool anyPrimary = false;
  for (auto& m : out) {
    if (m.primary && anyPrimary) m.primary = false;  // only one main display
    anyPrimary = anyPrimary || m.primary;
  }
  if (!anyPrimary) {
    // No RandR primary: the leftmost monitor is the main display (input aims there too).
    auto* main = &out.front();
    for (auto& m : out) {
      // The strict comparison keeps the first listed of several monitors that share the smallest
      // x.
      if (m.x < main->x) main = &m;
    }
    main->primary = true;
  }
  return out;
}

// Returns null when Setup fails, with the reason in *err, so err must not be null. The destructor
// then closes whatever connection Setup had opened.
std::unique_ptr<X11Grabber> X11Grabber::Open(uint32_t display, int maxWidth, std::string* err) {
  std::unique_ptr<X11Grabber> g(new X11Grabber());
  g->maxWidth_ = maxWidth;
  if (!g->Setup(display, err)) return nullptr;
  return g;
}

// The image and the damage object are released while the connection is still open, since both need
// requests on it.
X11Grabber::~X11Grabber() {
  auto* d = static_cast<Display*>(dpy_);
  if (!d) return;
  FreeImage();
  if (damage_ && !x11::Lost(d)) XDamageDestroy(d, damage_);
  CloseX11(d);
}

bool X11Grabber::Setup(uint32_t display, std::string* err) {
  dpy_ = OpenX11();
  auto* d = static_cast<Display*>(dpy_);
  if (!d) {
    *err = "cannot open X display \"" + X11DisplayName() + "\"";
    return false;
  }
  root_ = DefaultRootWindow(d);
  int scr = DefaultScreen(d);
  Visual* vis = DefaultVisual(d, scr);
  int depth = DefaultDepth(d, scr);
  // DrawCursor writes bytes in B, G, R order at four bytes a pixel, so a visual with other colour
  // masks is refused here.
  if ((depth != 24 && depth != 32) || vis->red_mask != 0xff0000 || vis->green_mask != 0xff00 ||
      vis->blue_mask != 0xff) {
    *err = "unsupported X screen format (depth " + std::to_string(depth) + ")";
    return false;
  }
  auto mons = ListMonitors(d);
  if (mons.empty()) {
    *err = "no display found";
    return false;
  }
  const X11Monitor* pick = nullptr;
  for (const auto& m : mons) {
    // Display 0 asks for the primary monitor, another value for that id. An id that matches
    // nothing falls back to the first monitor, and wantID_ then follows the one actually chosen.
    if (display == 0 ? m.primary : m.id == display) {
      pick = &m;
      break;
    }
  }
  if (!pick) pick = &mons.front();
  mon_ = *pick;
  wantID_ = mon_.id;

  int evBase = 0, errBase = 0;
  if (XDamageQueryExtension(d, &evBase, &errBase)) {
    damageEvent_ = evBase;
    // With this report level an event comes when the damage goes from empty to non-empty, not for
    // each drawing. Poll must therefore empty it again, or no further event would arrive.
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
  }
  if (XFixesQueryExtension(d, &evBase, &errBase)) {
    fixesEvent_ = evBase;
    XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
  }
  if (XRRQueryExtension(d, &evBase, &errBase)) {
    randrEvent_ = evBase;
    XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
  }
  lastMonitorCheckMs_ = NowMs();
  Resize(mon_);
  return true;
}

void X11Grabber::FreeImage() {
  auto* d = static_cast<Display*>(dpy_);
  auto* img = static_cast<XImage*>(image_);
  auto* info = static_cast<XShmSegmentInfo*>(shmInfo_);
  // On a connection the X server dropped there is nothing to detach from, and Xlib may not
  // come back from a request on it.
  bool lost = x11::Lost(d);
  if (info) {
    if (!lost) {
      XShmDetach(d, info);
      XSync(d, False);
    }
    shmdt(info->shmaddr);
    delete info;
    shmInfo_ = nullptr;
    // The pixels lay in the segment just unmapped, so the image must not go on pointing at them
    // when it is destroyed.
    if (img) img->data = nullptr;
  }
  if (img) XDestroyImage(img);
  image_ = nullptr;
}

// Switches to the geometry of m and replaces the image. False means that no part of the monitor is
// on the screen; Grab then fails until a later check finds a visible size.
bool X11Grabber::Resize(const X11Monitor& m) {
  auto* d = static_cast<Display*>(dpy_);
  FreeImage();
  mon_ = m;
  XWindowAttributes a;
  int rootW = 0, rootH = 0;
  if (XGetWindowAttributes(d, root_, &a)) {
    rootW = a.width;
    rootH = a.height;
  }
  // Only the part of the monitor that lies on the X screen can be read.
  int x0 = std::max(m.x, 0), y0 = std::max(m.y, 0);
  // A monitor at x -100 with width 1920 on a root 1920 wide gives x0 = 0 and x1 = 1820, so 1820
  // columns are read.
  int x1 = std::min(m.x + m.w, rootW), y1 = std::min(m.y + m.h, rootH);
  srcX_ = x0;
  srcY_ = y0;
  srcW_ = std::max(0, x1 - x0);
  srcH_ = std::max(0, y1 - y0);
  unsigned w = unsigned(srcW_), h = unsigned(srcH_);
  if (maxWidth_ > 0 && w > unsigned(maxWidth_)) {
    // Scales the height by the same ratio, before w is overwritten: 2560 x 1440 with a limit of
    // 1280 gives 1440 * 1280 / 2560 = 720.
    h = h * unsigned(maxWidth_) / w;
    w = unsigned(maxWidth_);
  }
  // Clearing the lowest bit makes the output size even, 1365 becoming 1364. The grabbed image
  // itself keeps the source size.
  outW_ = int(w & ~1u);
  outH_ = int(h & ~1u);
  if (srcW_ <= 0 || srcH_ <= 0) return false;

  // Stays false unless every step of the shared memory setup succeeds; Grab then uses XGetImage,
  // which sends the pixels over the connection.
  shm_ = false;
  if (XShmQueryExtension(d)) {
    int scr = DefaultScreen(d);
    auto* info = new XShmSegmentInfo();
    XImage* img = XShmCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, nullptr,
                                  info, unsigned(srcW_), unsigned(srcH_));
    bool ok = false;
    if (img) {
      info->shmid =
          shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
      if (info->shmid >= 0) {
        info->shmaddr = img->data = static_cast<char*>(shmat(info->shmid, nullptr, 0));
        if (info->shmaddr != reinterpret_cast<char*>(-1)) {
          info->readOnly = False;
          // Clears any earlier error. XShmAttach only queues its request, so a refusal shows up
          // after the XSync, and the second TakeError then speaks for the attach alone.
          TakeError(d);
          XShmAttach(d, info);
          XSync(d, False);
          ok = TakeError(d) == 0;
          if (!ok) shmdt(info->shmaddr);
        }
        // Marked for removal now; it goes away once both sides have detached.
        shmctl(info->shmid, IPC_RMID, nullptr);
      }
    }
    if (ok) {
      image_ = img;
      shmInfo_ = info;
      shm_ = true;
    } else {
      if (img) {
        img->data = nullptr;
        XDestroyImage(img);
      }
      delete info;
    }
  }
  return true;
}

void X11Grabber::RefreshMonitor(bool* gone, bool* changed) {
  lastMonitorCheckMs_ = NowMs();
  auto mons = ListMonitors(dpy_);
  for (const auto& m : mons) {
    if (m.id != wantID_) continue;
    XWindowAttributes a;
    bool rootMoved = false;
    if (XGetWindowAttributes(static_cast<Display*>(dpy_), root_, &a)) {
      int w = std::max(0, std::min(m.x + m.w, a.width) - std::max(m.x, 0));
      int h = std::max(0, std::min(m.y + m.h, a.height) - std::max(m.y, 0));
      // The visible part can change while the monitor's own geometry does not, when the root
      // window is resized, so its size is compared with the one in use.
      rootMoved = w != srcW_ || h != srcH_;
    }
    if (m.x != mon_.x || m.y != mon_.y || m.w != mon_.w || m.h != mon_.h || rootMoved) {
      Resize(m);
      *changed = true;
    }
    return;
  }
  *gone = true;
}

bool X11Grabber::WaitForChange(int timeoutMs) {
  auto* d = static_cast<Display*>(dpy_);
  // Events read along with an earlier reply wait in Xlib's queue, not on the socket.
  if (XEventsQueued(d, QueuedAfterFlush) > 0) return true;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  // A negative timeout would make poll wait without limit, so it is raised to 0.
  return poll(&p, 1, std::max(0, timeoutMs)) > 0;
}

// Returns whether a new picture is worth grabbing; *gone means that the capture cannot go on with
// this monitor or connection. It does not block waiting for events, but makes requests that wait
// for the server's reply.
bool X11Grabber::Poll(bool* gone) {
  auto* d = static_cast<Display*>(dpy_);
  // The X server went away (restarted, or the user logged out): what we captured is gone
  // like a detached monitor, and a new capture needs a new connection.
  *gone = x11::Lost(d);
  if (*gone) return false;
  bool changed = mustGrab_;
  mustGrab_ = false;
  bool damaged = false, cursorShape = false, screenChanged = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (damageEvent_ >= 0 && ev.type == damageEvent_ + XDamageNotify) {
      damaged = true;
    } else if (fixesEvent_ >= 0 && ev.type == fixesEvent_ + XFixesCursorNotify) {
      cursorStale_ = true;
      cursorShape = true;
    } else if (randrEvent_ >= 0 && ev.type == randrEvent_ + RRScreenChangeNotify) {
      // Brings Xlib's cached screen size up to date, which it does not do by itself.
      XRRUpdateConfiguration(&ev);
      screenChanged = true;
    }
  }
  if (!damage_) changed = true;  // no XDamage: every tick is a frame
  if (damaged) {
    // Subtracting moves the accumulated damage into parts and empties the damage object, which
    // arms the next event. The damage covers the whole root window, so only rectangles that meet
    // the captured area count.
    XserverRegion parts = XFixesCreateRegion(d, nullptr, 0);
    XDamageSubtract(d, damage_, None, parts);
    int n = 0;
    XRectangle* r = XFixesFetchRegion(d, parts, &n);
    for (int i = 0; r && i < n; i++) {
      if (Intersects(r[i].x, r[i].y, r[i].width, r[i].height, srcX_, srcY_, srcW_, srcH_)) {
        changed = true;
        break;
      }
    }
    if (r) XFree(r);
    XFixesDestroyRegion(d, parts);
  }
  // Monitor layout changes do not always come with an event (RandR 1.5 monitors set by a
  // client), so the geometry is also checked once a second.
  if (screenChanged || NowMs() - lastMonitorCheckMs_ >= 1000) {
    RefreshMonitor(gone, &changed);
    if (*gone) return false;
  }
  Window r, c;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (XQueryPointer(d, root_, &r, &c, &rx, &ry, &wx, &wy, &mask)) {
    const int span = 256;  // generous bound on the cursor's extent around the hot spot
    // A pointer at x 2000 beside a source 1920 wide spans 1744 to 2256 and so still counts as over
    // it, as part of its image may reach in.
    bool overNow = Intersects(rx - span, ry - span, 2 * span, 2 * span, srcX_, srcY_, srcW_, srcH_);
    bool overBefore = Intersects(lastPtrX_ - span, lastPtrY_ - span, 2 * span, 2 * span, srcX_,
                                 srcY_, srcW_, srcH_);
    // The earlier position counts as well: a pointer that has just left the monitor needs one more
    // picture to vanish from it.
    if ((rx != lastPtrX_ || ry != lastPtrY_) && (overNow || overBefore)) changed = true;
    if (cursorShape && overNow) changed = true;
    lastPtrX_ = rx;
    lastPtrY_ = ry;
  }
  return changed;
}

// Each early return leaves mustGrab_ set, so the next Poll asks for another try even if nothing
// more changes on the screen.
bool X11Grabber::Grab() {
  mustGrab_ = true;  // until this grab succeeds
  auto* d = static_cast<Display*>(dpy_);
  if (srcW_ <= 0 || srcH_ <= 0) return false;
  if (shm_) {
    if (!XShmGetImage(d, root_, static_cast<XImage*>(image_), srcX_, srcY_, AllPlanes)) {
      TakeError(d);
      return false;
    }
  } else {
    XImage* img =
        XGetImage(d, root_, srcX_, srcY_, unsigned(srcW_), unsigned(srcH_), AllPlanes, ZPixmap);
    TakeError(d);
    if (!img) return false;
    // The old image is released only once the new one has arrived, so a failed XGetImage leaves
    // the previous picture readable.
    if (image_) XDestroyImage(static_cast<XImage*>(image_));
    image_ = img;
  }
  auto* img = static_cast<XImage*>(image_);
  if (img->bits_per_pixel != 32 || img->width != srcW_ || img->height != srcH_) return false;
  DrawCursor();
  mustGrab_ = false;
  return true;
}

// The pointer belongs to the current image and is invalid once Resize, or a Grab without shared
// memory, replaces it. Rows are Stride() bytes apart.
const uint8_t* X11Grabber::Pixels() const {
  auto* img = static_cast<XImage*>(image_);
  return img ? reinterpret_cast<const uint8_t*>(img->data) : nullptr;
}

int X11Grabber::Stride() const {
  auto* img = static_cast<XImage*>(image_);
  return img ? img->bytes_per_line : 0;
}

// Blends the pointer into the grabbed copy, not the screen. Each grab has overwritten the whole
// source area first, so no trace of the pointer's previous position remains.
void X11Grabber::DrawCursor() {
  auto* d = static_cast<Display*>(dpy_);
  if (fixesEvent_ < 0) return;
  // The shape is fetched again only after a cursor event marked it stale; otherwise the cached
  // copy is drawn at the new position.
  if (cursorStale_) {
    XFixesCursorImage* ci = XFixesGetCursorImage(d);
    cursor_.clear();
    curW_ = curH_ = 0;
    if (ci) {
      curW_ = ci->width;
      curH_ = ci->height;
      curHotX_ = ci->xhot;
      curHotY_ = ci->yhot;
      cursor_.resize(size_t(curW_) * curH_);
      // The pixels are 32-bit premultiplied ARGB stored in longs.
      for (size_t i = 0; i < cursor_.size(); i++) cursor_[i] = uint32_t(ci->pixels[i]);
      // This position is at least as recent as the one Poll stored, so the new shape is placed
      // with it.
      lastPtrX_ = ci->x;
      lastPtrY_ = ci->y;
      XFree(ci);
    }
    cursorStale_ = false;
  }
  if (cursor_.empty()) return;
  auto* img = static_cast<XImage*>(image_);
  // From root coordinates to image coordinates, less the hot spot: pointer 1930, hot spot 4 and
  // source x 1920 give left = 6. Negative results are clipped pixel by pixel below.
  int left = lastPtrX_ - curHotX_ - srcX_;
  int top = lastPtrY_ - curHotY_ - srcY_;
  for (int cy = 0; cy < curH_; cy++) {
    int y = top + cy;
    if (y < 0 || y >= srcH_) continue;
    auto* row = reinterpret_cast<uint8_t*>(img->data) + size_t(y) * img->bytes_per_line;
    for (int cx = 0; cx < curW_; cx++) {
      int x = left + cx;
      if (x < 0 || x >= srcW_) continue;
      uint32_t p = cursor_[size_t(cy) * curW_ + cx];
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* px = row + size_t(x) * 4;  // B, G, R, X
      uint32_t inv = 255 - a;
      // The colour is already multiplied by alpha, so only the background is scaled, with 127
      // added for rounding. For alpha 128, colour 64 and background 200: (200 * 127 + 127) / 255 =
      // 100, giving 164. The cap keeps a colour larger than its alpha from wrapping around.
      px[0] = uint8_t(std::min<uint32_t>(255, (p & 0xff) + (px[0] * inv + 127) / 255));
      px[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (px[1] * inv + 127) / 255));
      px[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (px[2] * inv + 127) / 255));
    }
  }
}

}  // namespace media
