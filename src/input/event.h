// The viewer's input events as they travel on the "input" data channel: small JSON objects
// such as {"t":"md","b":0,"x":0.5,"y":0.25}. Values that are zero or empty are left out.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace input {

struct Event {
  std::string T;  // "mm", "md", "mu", "wh", "kd", "ku", "tx" or "ra"
  double X = 0;   // 0 = left edge of the streamed display, 1 = right edge
  double Y = 0;   // 0 = top, 1 = bottom
  int B = 0;      // 0 = left, 1 = middle, 2 = right
  double DX = 0;  // wheel pixels, positive = to the right
  double DY = 0;  // wheel pixels, positive = down
  std::string C;  // physical key name ("KeyA", "ShiftLeft", ...)
  std::string S;  // text to type
};

// Decodes one event; malformed JSON or a field of the wrong type is an "input: " error.
// Unknown keys are ignored, missing ones stay zero.
base::Result<Event> DecodeEvent(std::string_view data);
// The wire form, with zero and empty fields left out.
std::string EncodeEvent(const Event& e);

}  // namespace input
