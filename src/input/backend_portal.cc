#include "input/backend_portal.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "input/backend_wayland.h"
#include "input/watch_wayland.h"
#include "media/wayland/mutter_session.h"
#include "media/wayland/portal_session.h"

namespace input {
namespace {

constexpr uint32_t kKeyLeftShift = 42;
constexpr auto kDeviceSettle = std::chrono::milliseconds(300);
// Further than any desktop reaches.
constexpr double kHome = 1e6;
constexpr auto kKeysymGap = std::chrono::milliseconds(30);
// Axis units of one wheel step.
constexpr double kAxisPerStep = 10.0;

class PortalInjector final : public Injector {
 public:
  // version1: Plasma 5.27's RemoteDesktop (version 1), which misplaces absolute positions
  // and drops continuous scrolling.
  PortalInjector(std::shared_ptr<media::PortalSession> s, bool version1)
      : s_(std::move(s)), version1_(version1) {}
  void PointerMotionAbsolute(const Stream& s, double x, double y) override {
    if (!version1_) {
      s_->PointerMotionAbsolute(s.node, x, y);
      return;
    }
    // That desktop places an absolute position at the origin of whichever stream it started
    // last (in any session), not at the one named. Relative motion is exact (it is not
    // accelerated), and the pointer stops at the edges: far up and left reaches the top left
    // corner of the desktop, and from there the wanted point is an offset.
    const double gx = s.mon.x + x, gy = s.mon.y + y;
    if (placed_ && gx == lastX_ && gy == lastY_) return;  // a click where the pointer is
    s_->PointerMotion(-kHome, -kHome);
    s_->PointerMotion(gx, gy);
    placed_ = true;
    lastX_ = gx;
    lastY_ = gy;
  }

  void PointerButton(int evdevButton, bool pressed) override {
    s_->PointerButton(evdevButton, pressed);
  }
  void PointerAxis(double dx, double dy, bool finish) override {
    if (!version1_) {
      s_->PointerAxis(dx, dy, finish);
      return;
    }
    // The same desktop drops continuous scrolling: it goes as wheel steps (ten axis units
    // each), the remainder carried over to the next motion.
    remX_ += dx;
    remY_ += dy;
    const int sx = int(remX_ / kAxisPerStep), sy = int(remY_ / kAxisPerStep);
    remX_ -= sx * kAxisPerStep;
    remY_ -= sy * kAxisPerStep;
    if (sy) s_->PointerAxisDiscrete(false, sy);
    if (sx) s_->PointerAxisDiscrete(true, sx);
  }
  void PointerAxisDiscrete(bool horizontal, int steps) override {
    s_->PointerAxisDiscrete(horizontal, steps);
  }
  void KeyboardKeycode(uint32_t evdevKey, bool pressed) override {
    s_->KeyboardKeycode(evdevKey, pressed);
  }
  void KeyboardKeysym(uint32_t keysym, bool pressed) override {
    s_->KeyboardKeysym(keysym, pressed);
    // That desktop finds the key of a keysym (and the modifiers it needs) on a thread of its
    // own: events sent back to back overtake each other there, and a release that arrives
    // before its press leaves the key repeating. Given time, they keep their order.
    if (version1_) std::this_thread::sleep_for(kKeysymGap);
  }
  // The session is shared with the screen cast; it ends with its last user.
  void Stop() override { s_.reset(); }

 private:
  std::shared_ptr<media::PortalSession> s_;
  const bool version1_;
  // The caller serializes: the last place the pointer was put, and axis units not yet sent
  // as steps.
  bool placed_ = false;
  double lastX_ = 0, lastY_ = 0;
  double remX_ = 0, remY_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<Backend>> OpenPortal() {
  std::string err;
  auto s = media::PortalSession::Shared(&err);
  if (!s) return base::Error::New("input: " + err);
  if (!s->CanControl())
    return base::Error::New(std::string("input: ") + media::kNoRemoteControlText);
  std::vector<Stream> streams;
  for (const auto& st : s->Streams()) {
    Stream x;
    x.node = st.node;
    x.mon.id = st.id;
    x.mon.name = st.name;
    x.mon.x = st.x;
    x.mon.y = st.y;
    x.mon.w = st.w;
    x.mon.h = st.h;
    x.mon.primary = st.primary;
    streams.push_back(x);
  }
  // As on GNOME: the virtual devices join the seat with their first event, and the first
  // click or key would be lost without a harmless event before it.
  NoteWaylandInjection();
  s->PointerMotion(1, 0);  // a motion by nothing moves nothing, and brings nothing in
  s->PointerMotion(-1, 0);
  s->KeyboardKeycode(kKeyLeftShift, true);
  s->KeyboardKeycode(kKeyLeftShift, false);
  std::this_thread::sleep_for(kDeviceSettle);
  const bool version1 = s->Offer().remoteDesktopVersion < 2;
  return NewRemoteDesktopBackend(std::make_unique<PortalInjector>(std::move(s), version1),
                                 std::move(streams));
}

}  // namespace input
