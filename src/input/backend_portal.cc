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

class PortalInjector final : public Injector {
 public:
  explicit PortalInjector(std::shared_ptr<media::PortalSession> s) : s_(std::move(s)) {}
  void PointerMotionAbsolute(const Stream& s, double x, double y) override {
    s_->PointerMotionAbsolute(s.node, x, y);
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
  // The session is shared with the screen cast; it ends with its last user.
  void Stop() override { s_.reset(); }

 private:
  std::shared_ptr<media::PortalSession> s_;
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
  s->PointerMotion(0, 0);
  s->KeyboardKeycode(kKeyLeftShift, true);
  s->KeyboardKeycode(kKeyLeftShift, false);
  std::this_thread::sleep_for(kDeviceSettle);
  return NewRemoteDesktopBackend(std::make_unique<PortalInjector>(std::move(s)),
                                 std::move(streams));
}

}  // namespace input
