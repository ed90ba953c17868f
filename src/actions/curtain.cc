/*
 * Keeps the monitors dark from a background thread until the owner lifts the curtain or the local
 * user wins. Draw registers the input watch, powers the monitors down and starts Run, which at
 * each recheck judges the input noted by Local and darkens woken monitors again. The power control
 * passes from Draw to the thread and, once that is done with it, to Lift, so its calls do not
 * overlap. Whichever side ends the curtain sets lifted, which keeps the monitors from being
 * restored twice.
 */
#include "actions/curtain.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/sync.h"

namespace actions {

struct Curtain::State {
  CurtainOptions opts;
  std::function<void()> localWon;
  base::LoggerPtr log;
  std::unique_ptr<DisplayPower> power;  // the thread's while it runs, then Lift's
  std::function<void()> unwatch;
  base::Once unwatchOnce;
  base::Once liftOnce;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool lifted = false;                                 // the monitors were given back
  std::optional<base::Clock::time_point> streakStart;  // local input going on since
  base::Clock::time_point lastLocal{};

  // A gap longer than LocalPause starts a new streak. With 1000 ms, touches at 0, 900 and 2000 ms
  // leave the streak starting at 2000, since the last gap is 1100.
  void Local() {
    auto now = base::Clock::now();
    std::lock_guard lk(mu);
    if (!streakStart || now - lastLocal > opts.LocalPause) streakStart = now;
    lastLocal = now;
  }

  void Unwatch() {
    unwatchOnce.Do([this] {
      if (unwatch) unwatch();
    });
  }

  void Run() {
    for (;;) {
      bool won = false, quiet = true;
      {
        std::unique_lock lk(mu);
        // Lift sets stop under mu, so its wake-up cannot slip in between the check and the wait.
        cv.wait_for(lk, opts.Recheck, [this] { return stop; });
        if (stop) return;
        auto now = base::Clock::now();
        if (streakStart && now - lastLocal > opts.LocalPause) streakStart.reset();
        if (streakStart) {
          quiet = false;
          // Measured to the last touch, not to now, so idle time does not count: with 3000 ms, a
          // lone touch gives 0 and does not win.
          won = lastLocal - *streakStart >= opts.LocalWins;
        }
        if (won) lifted = true;
      }
      // Runs with mu released, because localWon may call Drawn or Lift, which lock it.
      if (won) {
        Unwatch();
        if (auto err = power->Restore()) log->Warn("curtain: monitors back on", {{"err", err}});
        log->Info("curtain lifted: the local user is using the computer");
        if (localWon) localWon();
        return;
      }
      // Something woke the monitors (the local user's touch, another program): dark again
      // once the local user has stopped.
      if (!quiet) continue;
      auto off = power->IsOff();
      if (!off.ok()) {
        log->Warn("curtain: monitor state", {{"err", off.error()}});
        continue;
      }
      if (*off) continue;
      if (auto err = power->Off())
        log->Warn("curtain: monitors off again", {{"err", err}});
      else
        log->Info("curtain: monitors were woken, off again");
    }
  }
};

base::Result<std::unique_ptr<Curtain>> Curtain::Draw(CurtainOptions opts,
                                                     std::function<void()> localWon) {
  if (!opts.WatchLocal)
    return base::Error::New("curtain: the local user's input cannot be watched");
  auto st = std::make_shared<State>();
  st->log = base::OrDefault(opts.Logger);
  st->localWon = std::move(localWon);
  auto power = opts.NewPower ? opts.NewPower() : NativeDisplayPower(opts.Guard);
  if (!power.ok()) return power.error();
  st->power = std::move(*power);
  // Held weakly so that a callback arriving after the state is gone does nothing.
  std::weak_ptr<State> weak = st;
  // Without the watch the person at the computer could not take it back: no curtain then.
  auto reg = opts.WatchLocal([weak] {
    if (auto s = weak.lock()) s->Local();
  });
  if (!reg.ok()) return base::Error::Prefix("curtain: ", reg.error());
  st->unwatch = *reg;
  st->opts = std::move(opts);
  if (auto err = st->power->Off()) {
    st->Unwatch();
    st->power->Restore();
    return base::Error::Prefix("curtain: turn the monitors off: ", err);
  }
  // Without its thread the curtain could not yield to local input, so a failed start cancels the
  // watch and restores the monitors.
  try {
    st->thread = std::thread([st] { st->Run(); });
  } catch (const std::system_error& e) {
    st->Unwatch();
    st->power->Restore();
    return base::Error::New(std::string("curtain: start: ") + e.what());
  }
  st->log->Info("curtain drawn: the monitors are off");
  return std::unique_ptr<Curtain>(new Curtain(st));
}

Curtain::~Curtain() {
  Lift();
}

void Curtain::Lift() {
  auto st = st_;
  st->liftOnce.Do([st] {
    bool wasLifted;
    {
      std::lock_guard lk(st->mu);
      st->stop = true;
    }
    st->cv.notify_all();
    if (st->thread.joinable()) {
      // True when localWon calls Lift: a thread cannot join itself.
      if (st->thread.get_id() == std::this_thread::get_id())
        st->thread.detach();
      else
        st->thread.join();
    }
    st->Unwatch();
    {
      std::lock_guard lk(st->mu);
      wasLifted = st->lifted;
      st->lifted = true;
    }
    if (!wasLifted && st->power) {
      if (auto err = st->power->Restore())
        st->log->Warn("curtain: monitors back on", {{"err", err}});
      else
        st->log->Info("curtain lifted");
    }
    // Ends the watchdog (the thread is gone, so nothing else uses the power control).
    if (!st->thread.joinable()) st->power.reset();
  });
}

// Turns false just before the monitors are powered up, not after.
bool Curtain::Drawn() {
  std::lock_guard lk(st_->mu);
  return !st_->lifted;
}

}  // namespace actions
