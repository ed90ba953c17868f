// The "input" channel: each record is one event for the host's controller. The backend
// checks what reaches it stays in range, and that after a release of everything no key or
// button is left held.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "input/controller.h"
#include "input/event.h"
#include "split.h"

namespace {

class CheckingBackend : public input::Backend, public input::Typer {
 public:
  void Button(int button, bool down, double x, double y, int clicks) override {
    if (button < 0 || button > 2 || clicks < 0) std::abort();
    CheckPos(x, y);
    if (down) buttons.insert(button); else buttons.erase(button);
  }
  bool Key(const std::string& name, bool down) override {
    if (down) keys.insert(name); else keys.erase(name);
    return true;
  }
  void Move(double x, double y, uint8_t held) override {
    if (held > 7) std::abort();
    CheckPos(x, y);
  }
  void Scroll(double dx, double dy) override {
    if (!std::isfinite(dx) || !std::isfinite(dy)) std::abort();
  }
  void Type(const std::string&) override {}

  std::set<int> buttons;
  std::set<std::string> keys;

 private:
  static void CheckPos(double x, double y) {
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto backend = std::make_shared<CheckingBackend>();
  auto ctrl = input::NewController(backend);
  // No local user: fixed time, timers never fire, local priority off.
  auto now = base::Clock::now();
  ctrl->SetClock([now] { return now; }, [](base::Clock::duration, std::function<void()>) {});
  ctrl->SetLocalPriority(false);
  for (auto r : fuzz::Split(data, size)) {
    if (auto e = input::DecodeEvent(r); e.ok()) {
      auto back = input::DecodeEvent(input::EncodeEvent(*e));
      if (!back.ok() || back->T != e->T || back->C != e->C || back->S != e->S) std::abort();
    }
    (void)ctrl->HandleMessage(r);
  }
  ctrl->ReleaseAll();
  if (!backend->buttons.empty() || !backend->keys.empty()) std::abort();
  return 0;
}
