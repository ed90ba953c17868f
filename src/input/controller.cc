/*
 * Turns the viewer's input events into Backend calls while tracking which keys and buttons are
 * held, so that they can be released together. Input by the local user takes priority: it releases
 * what the viewer holds and blocks new viewer events until three seconds pass without more of it.
 * State is guarded by mu_, which Handle holds across its Backend calls. The local-input callback
 * is started only after mu_ is released.
 */
#include "input/controller.h"

#include <cmath>
#include <thread>

#include "input/event.h"

namespace input {

namespace {

constexpr auto kLocalHold = std::chrono::seconds(3);
constexpr auto kClickInterval = std::chrono::milliseconds(500);
constexpr double kClickDistance = 0.01;
constexpr double kWheelLimit = 2000;
constexpr size_t kMaxKeyName = 32;
constexpr size_t kMaxText = 64;

double clamp01(double v) {
  // NaN fails both comparisons below and would otherwise reach the backend unchanged.
  if (std::isnan(v)) return 0;
  return v < 0 ? 0 : (v > 1 ? 1 : v);
}

double clampWheel(double v) {
  if (std::isnan(v)) return 0;
  return v < -kWheelLimit ? -kWheelLimit : (v > kWheelLimit ? kWheelLimit : v);
}

}  // namespace

Controller::Controller(std::shared_ptr<Backend> b)
    : b_(std::move(b)),
      now_([] { return base::Clock::now(); }),
      after_([](base::Clock::duration d, std::function<void()> fn) {
        base::AfterFunc(d, std::move(fn));
      }) {}

std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> b) {
  return std::make_shared<Controller>(std::move(b));
}

// after runs with mu_ held, so it must not call its function inline: localTimerFired locks mu_
// again.
void Controller::SetClock(NowFunc now, AfterFunc after) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ = std::move(now);
  after_ = std::move(after);
}

void Controller::OnLocal(std::function<void(bool)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  onLocal_ = std::move(fn);
}

base::Error Controller::HandleMessage(std::string_view data) {
  auto ev = DecodeEvent(data);
  if (!ev.ok()) return ev.error();
  const Event& e = *ev;
  Handle(e.T, e.B, e.C, e.S, e.X, e.Y, e.DX, e.DY);
  return {};
}

bool Controller::localHolds() const {
  // The time is checked besides the flag, so a timer that fires late does not prolong the block.
  return localBusy_ && now_() - lastLocal_ < kLocalHold;
}

void Controller::Handle(std::string_view t, int button, std::string_view key, std::string_view text,
                        double x, double y, double dx, double dy) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  // Releases always pass, so that nothing the viewer held stays stuck behind the local user.
  if (t != "ra" && t != "ku" && t != "mu" && localHolds()) return;

  if (t == "mm") {
    x_ = clamp01(x);
    y_ = clamp01(y);
    b_->Move(x_, y_, held_);
  } else if (t == "md" || t == "mu") {
    if (button < 0 || button > 2) return;
    x_ = clamp01(x);
    y_ = clamp01(y);
    const bool down = t == "md";
    const uint8_t bit = uint8_t(1u << button);
    // A repeated press, or a release of a button already released by releaseLocked, stops here.
    if (down == ((held_ & bit) != 0)) return;
    if (down) {
      // clicks_ keeps its value until the next press, so the matching release reports the same
      // count.
      clicks_ = countClick(button);
      held_ |= bit;
    } else {
      held_ &= uint8_t(~bit);
    }
    b_->Button(button, down, x_, y_, clicks_ > 0 ? clicks_ : 1);
  } else if (t == "wh") {
    dx = clampWheel(dx);
    dy = clampWheel(dy);
    if (dx != 0 || dy != 0) b_->Scroll(dx, dy);
  } else if (t == "kd") {
    if (key.empty() || key.size() > kMaxKeyName) return;
    std::string name(key);
    // Only keys the backend accepts are recorded. A repeated press is still passed on, which lets
    // the backend repeat the key.
    if (b_->Key(name, true)) keys_.insert(std::move(name));
  } else if (t == "ku") {
    auto it = keys_.find(std::string(key));
    if (it == keys_.end()) return;
    // Copied first, because erasing invalidates the iterator.
    std::string name = *it;
    keys_.erase(it);
    b_->Key(name, false);
  } else if (t == "tx") {
    auto* typer = dynamic_cast<Typer*>(b_.get());
    if (typer && !text.empty() && text.size() <= kMaxText) typer->Type(std::string(text));
  } else if (t == "ra") {
    releaseLocked();
  }
}

// Each press is compared with the one before, not with the first of the series: presses at 0, 400
// and 800 ms in one place count 1, 2, 3, and another at 1400 ms starts again at 1. Caller holds
// mu_.
int Controller::countClick(int button) {
  const TimePoint now = now_();
  const bool series = lastDown_ && button == lastBtn_ && now - *lastDown_ <= kClickInterval &&
                      std::fabs(x_ - lastDX_) <= kClickDistance &&
                      std::fabs(y_ - lastDY_) <= kClickDistance;
  lastDown_ = now;
  lastBtn_ = button;
  lastDX_ = x_;
  lastDY_ = y_;
  return series ? clicks_ + 1 : 1;
}

// Caller holds mu_. Buttons go up at the last position the viewer sent.
void Controller::releaseLocked() {
  for (const std::string& name : keys_) b_->Key(name, false);
  keys_.clear();
  for (int button = 0; button <= 2; button++) {
    if (held_ & (1u << button)) b_->Button(button, false, x_, y_, 1);
  }
  held_ = 0;
}

void Controller::ReleaseAll() {
  std::lock_guard<std::mutex> lk(mu_);
  releaseLocked();
}

void Controller::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  releaseLocked();
}

void Controller::LocalInput() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!localPriority_) return;
    lastLocal_ = now_();
    // During a hold only lastLocal_ moves; the pending timer re-arms itself. With input at 0 and 2
    // s, it fires at 3 s, waits 2 s more and ends the hold at 5 s.
    if (localBusy_) return;
    localBusy_ = true;
    releaseLocked();
    // Makes a timer left from a hold that SetLocalPriority cut short stale, so it can't end this
    // one.
    timerGen_++;
    armLocalTimer(kLocalHold);
  }
  notifyLocal(true);
}

// Caller holds mu_.
void Controller::armLocalTimer(base::Clock::duration d) {
  // A weak pointer, so a pending timer does not keep the controller alive.
  std::weak_ptr<Controller> weak = weak_from_this();
  const uint64_t gen = timerGen_;
  after_(d, [weak, gen] {
    if (auto self = weak.lock()) self->localTimerFired(gen);
  });
}

void Controller::localTimerFired(uint64_t gen) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!localBusy_ || gen != timerGen_) return;
    const auto elapsed = now_() - lastLocal_;
    if (elapsed < kLocalHold) {
      armLocalTimer(kLocalHold - elapsed);
      return;
    }
    localBusy_ = false;
  }
  notifyLocal(false);
}

void Controller::SetLocalPriority(bool on) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    localPriority_ = on;
    if (on || !localBusy_) return;
    localBusy_ = false;
  }
  notifyLocal(false);
}

// Locks mu_ itself, so callers must have released it.
void Controller::notifyLocal(bool busy) {
  std::function<void(bool)> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn = onLocal_;
  }
  if (!fn) return;
  // The callback sends on the data channel, so it runs on a thread of its own.
  std::thread([fn = std::move(fn), busy] { fn(busy); }).detach();
}

}  // namespace input
