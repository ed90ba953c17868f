#include "service/input_gate.h"

namespace service {

class InputGate::Gated final : public input::Backend,
                               public input::Typer,
                               public input::ScreenSetter {
 public:
  Gated(std::shared_ptr<InputGate> gate, std::shared_ptr<input::Backend> inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}
  ~Gated() override {
    std::lock_guard lk(gate_->mu_);
    gate_->open_.erase(this);
  }

  void Button(int button, bool down, double x, double y, int clicks) override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    x_ = x;
    y_ = y;
    if (down)
      buttons_.insert(button);
    else
      buttons_.erase(button);
    inner_->Button(button, down, x, y, clicks);
  }
  bool Key(const std::string& name, bool down) override {
    std::lock_guard lk(mu_);
    if (closed_) return true;  // known or not, nothing is injected any more
    bool ok = inner_->Key(name, down);
    if (ok && down) keys_.insert(name);
    if (!down) keys_.erase(name);
    return ok;
  }
  void Move(double x, double y, uint8_t held) override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    x_ = x;
    y_ = y;
    inner_->Move(x, y, held);
  }
  void Scroll(double dx, double dy) override {
    std::lock_guard lk(mu_);
    if (!closed_) inner_->Scroll(dx, dy);
  }
  void Type(const std::string& text) override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (auto* t = dynamic_cast<input::Typer*>(inner_.get())) t->Type(text);
  }
  void SetScreen(const input::Screen& s) override {
    std::lock_guard lk(mu_);
    if (auto* ss = dynamic_cast<input::ScreenSetter*>(inner_.get())) ss->SetScreen(s);
  }

  // Ends injection and lets go of whatever the viewer held down.
  void Shut() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (int b : buttons_) inner_->Button(b, false, x_, y_, 1);
    for (const auto& k : keys_) inner_->Key(k, false);
    buttons_.clear();
    keys_.clear();
  }

 private:
  const std::shared_ptr<InputGate> gate_;
  const std::shared_ptr<input::Backend> inner_;
  std::mutex mu_;
  bool closed_ = false;
  double x_ = 0, y_ = 0;
  std::set<int> buttons_;
  std::set<std::string> keys_;
};

std::shared_ptr<input::Backend> InputGate::Wrap(std::shared_ptr<input::Backend> inner) {
  auto g = std::make_shared<Gated>(shared_from_this(), std::move(inner));
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (!closed) open_.insert(g.get());
  }
  if (closed) g->Shut();
  return g;
}

void InputGate::Close() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Shut under the gate's lock: a backend being destroyed waits for it to leave open_.
    for (Gated* g : open_) g->Shut();
    fns.swap(onClose_);
  }
  for (auto& fn : fns) fn();
}

void InputGate::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      onClose_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool InputGate::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace service
