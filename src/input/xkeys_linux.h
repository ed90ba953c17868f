// Key names to X keycodes on Linux: the evdev code of the key at that physical position plus
// 8, the offset every X server with the evdev/libinput keymap uses.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace input {

// The same 116 names as KeyCodes().
const std::unordered_map<std::string, uint8_t>& XKeycodes();

}  // namespace input
