// Key names (the W3C UI Events "code" vocabulary the viewer sends) and what they mean to a
// Mac host: the virtual key code of the key at the same physical position on an ANSI Mac
// keyboard, and the event flag of each modifier key. The Linux backend keeps its own table of
// X keycodes for the same names.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace input {

// 116 entries, built once.
const std::unordered_map<std::string, uint16_t>& KeyCodes();
// 10 entries: Shift*, Control*, Alt*, Meta* and OS* to their event flag masks.
const std::unordered_map<std::string, uint64_t>& ModifierFlags();

}  // namespace input
