// One attached display in the global desktop space.
#pragma once

#include <cstdint>
#include <string>

namespace media {

struct Display {
  uint32_t ID = 0;   // stable while the display is attached
  std::string Name;  // the monitor's name, or a numbered fallback
  int X = 0;         // left edge in the global desktop space
  int Y = 0;         // top edge
  int W = 0;         // width in pixels
  int H = 0;         // height in pixels
  bool Primary = false;
};

}  // namespace media
