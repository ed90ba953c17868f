// Input injection on X11 through the XTEST extension. Positions are mapped onto the aimed
// display's rectangle in root-window pixels; keys are pressed by X keycode; text is typed by
// keysym, binding a spare keycode for characters the keyboard map lacks.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/strings.h"
#include "input/backend_portal.h"
#include "input/backend_wayland.h"
#include "input/keys.h"
#include "input/native.h"
#include "input/xkeys_linux.h"
#include "input/xlayout_linux.h"
#include "media/wayland/mutter_session.h"
#include "media/x11/connection_linux.h"

namespace input {

namespace {

// Pixels of wheel movement per X wheel click: one notch of a Chromium-family wheel.
constexpr int kWheelStep = 100;

bool hasXTest(Display* d) {
  int ev, err, major, minor;
  return XTestQueryExtension(d, &ev, &err, &major, &minor);
}

// The keysym that types a Unicode character, or NoSymbol for characters that are not typed.
KeySym keysymFor(char32_t r) {
  switch (r) {
    case '\n':
    case '\r':
      return XK_Return;
    case '\t':
      return XK_Tab;
  }
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return NoSymbol;
  if (r < 0x100) return KeySym(r);  // Latin-1 keysyms are the code points
  return KeySym(0x01000000 | r);
}

// Keycodes that a key name presses: never taken as spares, even when the keymap leaves them
// empty (F19 on a common PC map), so that such a key does not type a bound character.
const std::set<int>& namedCodes() {
  static const auto* codes = [] {
    auto* s = new std::set<int>();
    for (const auto& [name, code] : XKeycodes()) s->insert(code);
    return s;
  }();
  return *codes;
}

bool hasCase(KeySym ks) {
  KeySym lower, upper;
  XConvertCase(ks, &lower, &upper);
  return lower != upper;
}

class XBackend final : public Backend, public Typer, public ScreenSetter {
 public:
  explicit XBackend(Display* d) : d_(d), screen_(DefaultScreen(d)), layout_(d) {
    int ev, err, major = 0, minor = 0;
    randrMonitors_ = XRRQueryExtension(d_, &ev, &err) && XRRQueryVersion(d_, &major, &minor) &&
                     (major > 1 || (major == 1 && minor >= 5));
    shiftCode_ = XKeysymToKeycode(d_, XK_Shift_L);
  }

  ~XBackend() override {
    std::lock_guard<std::mutex> lk(mu_);
    // Nothing the viewer pressed stays down after the session: neither a key nor a button.
    for (const auto& [code, isDown] : down_) {
      if (isDown) XTestFakeKeyEvent(d_, code, False, CurrentTime);
    }
    for (unsigned xb : buttons_) XTestFakeButtonEvent(d_, xb, False, CurrentTime);
    KeySym none = NoSymbol;
    for (KeyCode kc : pool_) XChangeKeyboardMapping(d_, kc, 1, &none, 1);
    XSync(d_, False);
    media::x11::Close(d_);
  }

  void SetScreen(const Screen& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    aim_ = s;
  }

  void Move(double x, double y, uint8_t held) override {
    (void)held;  // the X server knows which buttons are down and reports the motion as a drag
    std::lock_guard<std::mutex> lk(mu_);
    moveTo(x, y);
    XFlush(d_);
  }

  void Button(int button, bool down, double x, double y, int clicks) override {
    (void)clicks;  // X clients count multiple clicks themselves from the timing
    std::lock_guard<std::mutex> lk(mu_);
    moveTo(x, y);
    const unsigned xb = button == 1 ? 2 : (button == 2 ? 3 : 1);
    if (down) {
      buttons_.insert(xb);
    } else {
      buttons_.erase(xb);
    }
    XTestFakeButtonEvent(d_, xb, down ? True : False, CurrentTime);
    XFlush(d_);
  }

  void Scroll(double dx, double dy) override {
    std::lock_guard<std::mutex> lk(mu_);
    wheel(int32_t(dy), remY_, 5, 4);
    wheel(int32_t(dx), remX_, 7, 6);
    XFlush(d_);
  }

  bool Key(const std::string& name, bool down) override {
    const auto& table = XKeycodes();
    auto it = table.find(name);
    if (it == table.end()) return false;
    const KeyCode code = it->second;
    std::lock_guard<std::mutex> lk(mu_);
    if (down) layout_.Update();
    if (ModifierFlags().count(name)) {
      if (down) {
        mods_.insert(name);
      } else {
        mods_.erase(name);
      }
    }
    const bool repeat = down && down_[code];
    down_[code] = down;
    if (repeat) {
      // The X server drops a second press of a key that is down. Clients see a held key
      // repeat as release and press again, so that is what a repeat becomes; modifiers do
      // not repeat.
      if (ModifierFlags().count(name)) return true;
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
    }
    XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime);
    XFlush(d_);
    return true;
  }

  void Type(const std::string& text) override {
    std::vector<KeySym> syms;
    for (size_t i = 0; i < text.size();) {
      const int32_t r = base::DecodeRune(text, i);
      if (r < 0) continue;
      if (r == '\r' && i < text.size() && text[i] == '\n') continue;  // CR LF is one Return
      const KeySym ks = keysymFor(char32_t(r));
      if (ks != NoSymbol) syms.push_back(ks);
    }
    if (syms.empty()) return;

    std::lock_guard<std::mutex> lk(mu_);
    layout_.Update();
    loadKeymap();
    // Modifiers the viewer holds would change what the typed keys produce (Alt+e is not
    // "e"), so they are lifted while typing and pressed again afterwards.
    std::vector<KeyCode> lifted;
    for (const std::string& name : mods_) {
      const KeyCode code = XKeycodes().at(name);
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
      lifted.push_back(code);
    }
    XkbStateRec state{};
    const bool haveState = XkbGetState(d_, XkbUseCoreKbd, &state) == Success;
    const bool capsLocked = haveState && (state.locked_mods & LockMask);
    // The core map holds the first two keyboard groups (layouts) side by side; a key is looked
    // up in the active group's columns. Beyond those, everything is bound to spares, which
    // read the same in every group.
    const int group = haveState ? state.group : 0;
    for (KeySym ks : syms) typeKeysym(ks, capsLocked, group);
    for (KeyCode code : lifted) XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XFlush(d_);
  }

 private:
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
  };

  // The aimed display's rectangle; without one, the RandR monitor of the aimed ID (the
  // monitor's name atom, as the display list gives it), else the main display: the primary
  // monitor, else the leftmost, else the whole root window. Caller holds mu_.
  Rect area() {
    if (aim_.W > 0 && aim_.H > 0) return Rect{aim_.X, aim_.Y, aim_.W, aim_.H};
    Rect r{0, 0, DisplayWidth(d_, screen_), DisplayHeight(d_, screen_)};
    if (!randrMonitors_) return r;
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d_, RootWindow(d_, screen_), True, &n);
    if (!mons) return r;
    auto rank = [&](const XRRMonitorInfo& m) {
      if (aim_.ID != 0 && uint32_t(m.name) == aim_.ID) return 0;
      return m.primary ? 1 : 2;
    };
    int pick = -1;
    for (int i = 0; i < n; i++) {
      if (mons[i].width <= 0 || mons[i].height <= 0) continue;
      if (pick < 0 || rank(mons[i]) < rank(mons[pick]) ||
          (rank(mons[i]) == rank(mons[pick]) && mons[i].x < mons[pick].x)) {
        pick = i;
      }
    }
    if (pick >= 0) r = Rect{mons[pick].x, mons[pick].y, mons[pick].width, mons[pick].height};
    XRRFreeMonitors(mons);
    return r;
  }

  // Caller holds mu_. x = 1 is the right edge: the last pixel column, not the next display.
  void moveTo(double x, double y) {
    const Rect r = area();
    auto scale = [](double v, int size) {
      int p = int(std::floor(v * size));
      return p < 0 ? 0 : (p >= size ? size - 1 : p);
    };
    XTestFakeMotionEvent(d_, screen_, r.x + scale(x, r.w), r.y + scale(y, r.h), CurrentTime);
  }

  // Turns pixel deltas into wheel clicks; what is left of a click waits for the next delta in
  // the same direction. Caller holds mu_.
  void wheel(int32_t delta, int32_t& rem, unsigned positive, unsigned negative) {
    if (delta == 0) return;
    if ((rem > 0 && delta < 0) || (rem < 0 && delta > 0)) rem = 0;
    rem += delta;
    const int32_t clicks = rem / kWheelStep;
    rem -= clicks * kWheelStep;
    const unsigned button = clicks > 0 ? positive : negative;
    for (int32_t i = 0; i < std::abs(clicks); i++) {
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
  }

  // Caller holds mu_.
  void loadKeymap() {
    XDisplayKeycodes(d_, &minCode_, &maxCode_);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, KeyCode(minCode_), maxCode_ - minCode_ + 1, &per);
    perCode_ = syms ? per : 0;
    keymap_.assign(syms, syms ? syms + size_t(maxCode_ - minCode_ + 1) * size_t(per) : syms);
    if (syms) XFree(syms);
  }

  KeySym symAt(int code, int level) const {
    if (code < minCode_ || code > maxCode_ || level >= perCode_) return NoSymbol;
    return keymap_[size_t(code - minCode_) * size_t(perCode_) + size_t(level)];
  }

  bool unmapped(int code) const {
    for (int l = 0; l < perCode_; l++) {
      if (symAt(code, l) != NoSymbol) return false;
    }
    return true;
  }

  // Caller holds mu_.
  void typeKeysym(KeySym ks, bool capsLocked, int group) {
    int code = 0, level = 0;
    for (int l = 0; l < 2 && !code && group < 2; l++) {
      for (int c = minCode_; c <= maxCode_; c++) {
        if (symAt(c, group * 2 + l) == ks) {
          code = c;
          level = l;
          break;
        }
      }
    }
    if (!code) code = bindSpare(ks);
    if (!code) return;
    bool shift = level == 1;
    if (capsLocked && hasCase(ks)) shift = !shift;
    if (shift && shiftCode_) XTestFakeKeyEvent(d_, shiftCode_, True, CurrentTime);
    XTestFakeKeyEvent(d_, KeyCode(code), True, CurrentTime);
    XTestFakeKeyEvent(d_, KeyCode(code), False, CurrentTime);
    if (shift && shiftCode_) XTestFakeKeyEvent(d_, shiftCode_, False, CurrentTime);
  }

  // Binds ks to a keycode nothing else uses and returns it (0 when there is none). Bindings
  // stay until the backend closes, and new characters take fresh keycodes while there are
  // any: a client translates a key press with the map it holds when it reads the event, so
  // rebinding a keycode it has not caught up with would type the wrong character.
  int bindSpare(KeySym ks) {
    if (auto it = bound_.find(ks); it != bound_.end()) return it->second;
    int code = 0;
    for (int c = minCode_; c <= maxCode_ && !code; c++) {
      if (unmapped(c) && !std::count(pool_.begin(), pool_.end(), KeyCode(c)) &&
          !namedCodes().count(c)) {
        code = c;
      }
    }
    if (code) {
      pool_.push_back(KeyCode(code));
    } else if (!pool_.empty()) {
      code = pool_[nextSpare_++ % pool_.size()];
      std::erase_if(bound_, [code](const auto& kv) { return kv.second == code; });
    } else {
      return 0;
    }
    KeySym both[2] = {ks, ks};
    XChangeKeyboardMapping(d_, code, 2, both, 1);
    XSync(d_, False);
    bound_[ks] = code;
    if (perCode_ > 0) {
      for (int l = 0; l < perCode_; l++) {
        keymap_[size_t(code - minCode_) * size_t(perCode_) + size_t(l)] = l < 2 ? ks : NoSymbol;
      }
    }
    return code;
  }

  Display* const d_;
  const int screen_;
  bool randrMonitors_ = false;
  KeyCode shiftCode_ = 0;

  std::mutex mu_;
  LayoutFollower layout_;  // under mu_
  Screen aim_;
  std::set<std::string> mods_;    // modifier keys the viewer holds
  std::map<KeyCode, bool> down_;  // keys pressed through Key
  std::set<unsigned> buttons_;    // X buttons pressed through Button and not released
  int32_t remX_ = 0, remY_ = 0;   // wheel pixels not yet turned into clicks
  int minCode_ = 8, maxCode_ = 255, perCode_ = 0;
  std::vector<KeySym> keymap_;
  std::vector<KeyCode> pool_;  // spare keycodes this backend bound
  size_t nextSpare_ = 0;
  std::map<KeySym, int> bound_;  // keysym -> spare keycode bound to it
};

}  // namespace

base::Result<std::shared_ptr<Backend>> Open() {
  switch (media::DetectDesktop()) {
    case media::DesktopKind::kGnomeWayland:
      return OpenWayland();
    case media::DesktopKind::kPortal:
      return OpenPortal();
    case media::DesktopKind::kPortalViewOnly:
      return base::Error::New(std::string("input: ") + media::kNoRemoteControlText);
    case media::DesktopKind::kUnsupported:
      return base::Error::New(std::string("input: ") + media::kUnsupportedWaylandText);
    case media::DesktopKind::kX11:
      break;
  }
  Display* d = media::x11::Open();
  if (!d) return base::Error::New("input: can't open the X display");
  if (!hasXTest(d)) {
    media::x11::Close(d);
    return base::Error::New("input: the X server has no XTEST extension");
  }
  return std::shared_ptr<Backend>(std::make_shared<XBackend>(d));
}

bool Permission(bool prompt) {
  (void)prompt;  // X has no permission prompt: injection works whenever XTEST is there
  // GNOME lets the logged-in user's processes drive a remote-desktop session unasked.
  switch (media::DetectDesktop()) {
    case media::DesktopKind::kGnomeWayland:
    case media::DesktopKind::kPortal:
      return true;
    case media::DesktopKind::kPortalViewOnly:
    case media::DesktopKind::kUnsupported:
      return false;
    case media::DesktopKind::kX11:
      break;
  }
  // The status asks often; an X server does not lose an extension while it runs.
  static std::atomic<bool> granted{false};
  if (granted.load()) return true;
  Display* d = media::x11::Open();
  if (!d) return false;
  const bool ok = hasXTest(d);
  media::x11::Close(d);
  if (ok) granted.store(true);
  return ok;
}

}  // namespace input
