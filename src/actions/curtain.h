// The curtain: while a viewer works on this computer its monitors are dark, so nobody in the
// room sees what happens on it. Capture goes on (the picture is still drawn, only the
// monitors are powered down). The curtain holds until it is lifted, its owner goes away, or
// the local user keeps using the mouse or keyboard for a few seconds: the person at the
// computer always wins. A brief local touch (or anything else that wakes the monitors) is
// answered by darkening them again once the local input has stopped.
//
// Should this process die with the monitors dark, a watchdog process that it starts before
// darkening them brings them back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace actions {

// The monitors' power, as the curtain drives it.
class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  // Whether the monitors are powered down now.
  virtual base::Result<bool> IsOff() = 0;
  // Powers them down (the first call remembers the state to restore).
  virtual base::Error Off() = 0;
  // Powers them up and restores what the first Off found (e.g. power saving disabled).
  virtual base::Error Restore() = 0;
};

// Registers fn to be called whenever the local user produced input; returns the function that
// cancels the registration (see input::WatchLocal).
using LocalWatch = std::function<base::Result<std::function<void()>>(std::function<void()> fn)>;

struct CurtainOptions {
  // The monitors' power; empty = this platform's (X11: DPMS through the X server, with the
  // watchdog started first).
  std::function<base::Result<std::unique_ptr<DisplayPower>>()> NewPower;
  // The watchdog executable; empty = "corvane-curtain-guard" beside this executable.
  std::string Guard;
  LocalWatch WatchLocal;  // required: without it the local user could not win
  // Local input without a pause longer than `LocalPause`, for this long, lifts the curtain.
  std::chrono::milliseconds LocalWins{3000};
  std::chrono::milliseconds LocalPause{1000};
  // How often the monitors' state is looked at.
  std::chrono::milliseconds Recheck{200};
  base::LoggerPtr Logger;
};

// Why the curtain is not offered here, or empty when it is: the display cannot be powered
// down through this desktop (no X server, no DPMS, a Wayland session).
std::string CurtainUnavailable();

class Curtain {
 public:
  // Darkens the monitors and keeps them dark. `localWon` is told, on the curtain's own thread,
  // when the local user lifted it (it must not destroy the curtain).
  static base::Result<std::unique_ptr<Curtain>> Draw(CurtainOptions opts,
                                                     std::function<void()> localWon);
  ~Curtain();  // lifts
  Curtain(const Curtain&) = delete;
  Curtain& operator=(const Curtain&) = delete;

  // Brings the monitors back; later calls do nothing.
  void Lift();
  // Whether it still holds (false once lifted, by anyone).
  bool Drawn();

 private:
  struct State;
  explicit Curtain(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// The platform's power control (X11 DPMS through the X server). It starts the watchdog
// `guard` (empty: beside this executable) and waits until it is ready before it returns.
base::Result<std::unique_ptr<DisplayPower>> NativeDisplayPower(const std::string& guard);

}  // namespace actions
