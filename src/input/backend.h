// The injection side of remote input: what the controller drives, and the optional extras a
// backend may offer (typing text, blocking the local user, following the streamed display).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "media/display.h"

namespace input {

// Held-button bits of Move: bit 0 left, bit 1 middle, bit 2 right.
class Backend {
 public:
  virtual ~Backend() = default;
  // Presses or releases button 0 (left), 1 (middle) or 2 (right) at a normalized position.
  virtual void Button(int button, bool down, double x, double y, int clicks) = 0;
  // Presses or releases a key by name; false (and nothing injected) for an unknown name.
  virtual bool Key(const std::string& name, bool down) = 0;
  virtual void Move(double x, double y, uint8_t held) = 0;
  // Scrolls by pixel deltas (positive dy = down, positive dx = right).
  virtual void Scroll(double dx, double dy) = 0;
};

// A backend that can type text independently of the keyboard layout.
class Typer {
 public:
  virtual ~Typer() = default;
  virtual void Type(const std::string& text) = 0;
};

// A backend that can keep the local user's mouse and keyboard out.
class Blocker {
 public:
  virtual ~Blocker() = default;
  virtual base::Error BlockLocal(bool block) = 0;
};

// The display that normalized positions refer to.
struct Screen {
  uint32_t ID = 0;  // display ID; 0 = the main display
  int X = 0, Y = 0, W = 0, H = 0;
};

inline Screen ScreenOf(const media::Display& d) {
  return Screen{d.ID, d.X, d.Y, d.W, d.H};
}

class ScreenSetter {
 public:
  virtual ~ScreenSetter() = default;
  virtual void SetScreen(const Screen& s) = 0;
};

}  // namespace input
