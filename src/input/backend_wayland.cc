#include "input/backend_wayland.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "input/keys.h"
#include "input/watch_wayland.h"
#include "input/xkeys_linux.h"
#include "media/wayland/mutter_session.h"

namespace input {
namespace {

// Pixels of wheel movement per wheel notch, as on X11.
constexpr int kWheelStep = 100;
// Mutter's continuous scroll counts ten units per wheel notch (Wayland's axis step), so a
// notch's worth of pixels scrolls as far either way.
constexpr double kAxisPerPixel = 10.0 / kWheelStep;
constexpr int kStartTimeoutMs = 10000;
// evdev button codes: BTN_LEFT, BTN_RIGHT, BTN_MIDDLE.
constexpr int kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;
// X keycodes are evdev codes plus 8.
constexpr int kXOffset = 8;
constexpr uint32_t kKeyLeftShift = 42;
constexpr auto kDeviceSettle = std::chrono::milliseconds(300);

// The keysym that types a Unicode character, or 0 for characters that are not typed.
uint32_t keysymFor(char32_t r) {
  switch (r) {
    case '\n':
    case '\r':
      return 0xff0d;  // Return
    case '\t':
      return 0xff09;  // Tab
  }
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return 0;
  if (r < 0x100) return uint32_t(r);  // Latin-1 keysyms are the code points
  return 0x01000000 | uint32_t(r);
}

// Mutter's remote-desktop session as an injector: positions go to a stream's object path.
class MutterInjector final : public Injector {
 public:
  explicit MutterInjector(std::unique_ptr<media::MutterSession> s) : s_(std::move(s)) {}
  void PointerMotionAbsolute(const Stream& s, double x, double y) override {
    s_->PointerMotionAbsolute(s.path, x, y);
  }
  void PointerButton(int evdevButton, bool pressed) override {
    s_->PointerButton(evdevButton, pressed);
  }
  void PointerAxis(double dx, double dy, bool finish) override { s_->PointerAxis(dx, dy, finish); }
  void PointerAxisDiscrete(bool horizontal, int steps) override {
    s_->PointerAxisDiscrete(horizontal, steps);
  }
  void KeyboardKeycode(uint32_t evdevKey, bool pressed) override {
    s_->KeyboardKeycode(evdevKey, pressed);
  }
  void KeyboardKeysym(uint32_t keysym, bool pressed) override {
    s_->KeyboardKeysym(keysym, pressed);
  }
  void Stop() override { s_->Stop(); }

 private:
  const std::unique_ptr<media::MutterSession> s_;
};

class WaylandBackend final : public Backend, public Typer, public ScreenSetter {
 public:
  WaylandBackend(std::unique_ptr<Injector> s, std::vector<Stream> streams)
      : s_(std::move(s)), streams_(std::move(streams)) {}

  ~WaylandBackend() override {
    std::lock_guard<std::mutex> lk(mu_);
    // Nothing the viewer pressed stays down after the session; stopping the session makes
    // Mutter release the rest as well.
    for (const auto& [code, isDown] : down_)
      if (isDown) s_->KeyboardKeycode(code, false);
    for (int b : buttons_) s_->PointerButton(b, false);
    endSmooth();
    s_->Stop();
  }

  void SetScreen(const Screen& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    aim_ = s;
  }

  void Move(double x, double y, uint8_t) override {
    std::lock_guard<std::mutex> lk(mu_);
    NoteWaylandInjection();
    endSmooth();
    moveTo(x, y);
  }

  void Button(int button, bool down, double x, double y, int) override {
    std::lock_guard<std::mutex> lk(mu_);
    NoteWaylandInjection();
    endSmooth();
    moveTo(x, y);
    const int b = button == 1 ? kBtnMiddle : (button == 2 ? kBtnRight : kBtnLeft);
    if (down)
      buttons_.insert(b);
    else
      buttons_.erase(b);
    s_->PointerButton(b, down);
  }

  void Scroll(double dx, double dy) override {
    std::lock_guard<std::mutex> lk(mu_);
    NoteWaylandInjection();
    // Whole notches (a mouse wheel) go out as wheel clicks, which each application scrolls by
    // its own step; anything finer (a touchpad, a high-resolution or accelerated wheel) as
    // continuous motion of as many pixels, so that slow scrolling is not held back until
    // it adds up to a notch.
    auto notches = [](double v) { return std::fmod(v, kWheelStep) == 0; };
    if (notches(dx) && notches(dy)) {
      endSmooth();
      if (int steps = int(dy / kWheelStep)) s_->PointerAxisDiscrete(false, steps);
      if (int steps = int(dx / kWheelStep)) s_->PointerAxisDiscrete(true, steps);
      return;
    }
    s_->PointerAxis(dx * kAxisPerPixel, dy * kAxisPerPixel, false);
    smooth_ = true;
  }

  bool Key(const std::string& name, bool down) override {
    const auto& table = XKeycodes();
    auto it = table.find(name);
    if (it == table.end()) return false;
    const uint32_t code = uint32_t(it->second - kXOffset);
    std::lock_guard<std::mutex> lk(mu_);
    NoteWaylandInjection();
    const bool modifier = ModifierFlags().count(name) > 0;
    if (modifier) {
      if (down)
        mods_.insert(code);
      else
        mods_.erase(code);
    }
    const bool repeat = down && down_[code];
    down_[code] = down;
    if (repeat) {
      // A held key repeats as release and press again, as on X11; modifiers do not repeat.
      if (modifier) return true;
      s_->KeyboardKeycode(code, false);
    }
    s_->KeyboardKeycode(code, down);
    return true;
  }

  void Type(const std::string& text) override {
    std::vector<uint32_t> syms;
    for (size_t i = 0; i < text.size();) {
      const int32_t r = base::DecodeRune(text, i);
      if (r < 0) continue;
      if (r == '\r' && i < text.size() && text[i] == '\n') continue;  // CR LF is one Return
      if (uint32_t ks = keysymFor(char32_t(r))) syms.push_back(ks);
    }
    if (syms.empty()) return;
    std::lock_guard<std::mutex> lk(mu_);
    NoteWaylandInjection();
    // Held modifiers would change what the keys type, so they are lifted meanwhile. Mutter
    // finds the key (and the level) of each keysym in the active keyboard map itself.
    for (uint32_t code : mods_) s_->KeyboardKeycode(code, false);
    for (uint32_t ks : syms) {
      s_->KeyboardKeysym(ks, true);
      s_->KeyboardKeysym(ks, false);
    }
    for (uint32_t code : mods_) s_->KeyboardKeycode(code, true);
  }

 private:
  // The stream of the aimed monitor: by ID, else the primary, else the first. Caller holds mu_.
  const Stream& aimed() const {
    const Stream* pick = nullptr;
    for (const auto& s : streams_)
      if (aim_.ID != 0 && s.mon.id == aim_.ID) pick = &s;
    for (const auto& s : streams_)
      if (!pick && s.mon.primary) pick = &s;
    return pick ? *pick : streams_.front();
  }

  // Caller holds mu_. Positions are the stream's pixels; x = 1 is the last column.
  void moveTo(double x, double y) {
    const Stream& s = aimed();
    auto scale = [](double v, int size) {
      double p = std::floor(v * size);
      return std::clamp(p, 0.0, double(std::max(size - 1, 0)));
    };
    s_->PointerMotionAbsolute(s, scale(x, s.mon.w), scale(y, s.mon.h));
  }

  // Ends a run of continuous scrolling. It is sent with the next other pointer event rather
  // than at once: an application that sees the run end while the fingers still move starts
  // its own kinetic scroll, on top of the one the viewer's system already sends us. Caller
  // holds mu_.
  void endSmooth() {
    if (!smooth_) return;
    smooth_ = false;
    s_->PointerAxis(0, 0, true);
  }

  const std::unique_ptr<Injector> s_;
  const std::vector<Stream> streams_;  // one per monitor, never empty

  std::mutex mu_;
  Screen aim_;
  std::set<uint32_t> mods_;        // evdev codes of modifiers the viewer holds
  std::map<uint32_t, bool> down_;  // evdev codes pressed through Key
  std::set<int> buttons_;          // evdev buttons pressed and not released
  bool smooth_ = false;  // a run of continuous scrolling has not been ended
};

}  // namespace

base::Result<std::shared_ptr<Backend>> OpenWayland() {
  std::string err;
  auto mons = media::MutterMonitors(&err);
  if (mons.empty()) return base::Error::New("input: can't list the monitors: " + err);
  auto s = media::MutterSession::Open(&err);
  if (!s) return base::Error::New("input: can't start a GNOME remote-desktop session: " + err);
  std::vector<Stream> streams;
  for (const auto& m : mons) {
    std::string path = s->RecordMonitor(m.connector, false, &err);
    if (path.empty()) return base::Error::New("input: " + err);
    streams.push_back({path, 0, m});
  }
  if (!s->Start(kStartTimeoutMs, &err)) return base::Error::New("input: " + err);
  // Mutter adds the session's virtual pointer and keyboard to the seat when they first send
  // something, and events that arrive meanwhile are lost: the first click or key of a
  // session would vanish. A motion by nothing and a lone Shift tap bring both devices in
  // before the viewer's first event.
  NoteWaylandInjection();
  s->PointerMotionRelative(0, 0);
  s->KeyboardKeycode(kKeyLeftShift, true);
  s->KeyboardKeycode(kKeyLeftShift, false);
  std::this_thread::sleep_for(kDeviceSettle);
  return NewRemoteDesktopBackend(std::make_unique<MutterInjector>(std::move(s)),
                                 std::move(streams));
}

std::shared_ptr<Backend> NewRemoteDesktopBackend(std::unique_ptr<Injector> injector,
                                                 std::vector<Stream> streams) {
  return std::make_shared<WaylandBackend>(std::move(injector), std::move(streams));
}

}  // namespace input
