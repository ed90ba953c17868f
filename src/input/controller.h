// The host's input controller: applies the viewer's events to a Backend, keeps values in
// range, remembers what the viewer holds so nothing stays stuck, counts clicks, and gives the
// local user priority: for 3 seconds after the last local event the viewer's input is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "input/backend.h"

namespace input {

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  using TimePoint = base::Clock::time_point;
  using NowFunc = std::function<TimePoint()>;
  // Runs fn once after a delay, on some other thread.
  using AfterFunc = std::function<void(base::Clock::duration, std::function<void()>)>;

  explicit Controller(std::shared_ptr<Backend> b);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Decodes one message of the "input" channel and applies it; a decoding error is returned.
  base::Error HandleMessage(std::string_view data);
  // Applies one event.
  void Handle(std::string_view t, int button, std::string_view key, std::string_view text, double x,
              double y, double dx, double dy);
  // Releases every key and button the viewer holds.
  void ReleaseAll();
  // Releases everything and ignores every event from now on: the viewer's session is over,
  // and a press that was still on its way must not land after the release.
  void Close();
  // The local user produced input.
  void LocalInput();
  // Turns local priority on or off (off while the local user's input is blocked).
  void SetLocalPriority(bool on);
  // Sets the callback told when local priority starts (true) and ends (false). It is always
  // called on a new thread.
  void OnLocal(std::function<void(bool)> fn);
  // Replaces the clock and the timer (tests).
  void SetClock(NowFunc now, AfterFunc after);

  const std::shared_ptr<Backend>& backend() const { return b_; }

 private:
  bool localHolds() const;
  int countClick(int button);
  void releaseLocked();
  void armLocalTimer(base::Clock::duration d);
  void localTimerFired(uint64_t gen);
  void notifyLocal(bool busy);

  const std::shared_ptr<Backend> b_;
  std::mutex mu_;
  double x_ = 0, y_ = 0;
  uint8_t held_ = 0;
  std::set<std::string> keys_;
  std::optional<TimePoint> lastDown_;
  int lastBtn_ = 0;
  double lastDX_ = 0, lastDY_ = 0;
  int clicks_ = 0;
  NowFunc now_;
  AfterFunc after_;
  std::function<void(bool)> onLocal_;
  bool localPriority_ = true;
  bool localBusy_ = false;
  TimePoint lastLocal_{};
  uint64_t timerGen_ = 0;  // a timer chain older than this generation does nothing
  bool closed_ = false;
};

// A controller with no keys held, the system clock, local priority on and no OnLocal.
std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> b);

}  // namespace input
