#include "input/keys.h"

#include <iterator>

namespace input {

namespace {

// Two parallel arrays: the name at index i has the code at index i.
constexpr const char* kKeyNames[] = {
    "KeyA",
    "KeyS",
    "KeyD",
    "KeyF",
    "KeyH",
    "KeyG",
    "KeyZ",
    "KeyX",
    "KeyC",
    "KeyV",
    "IntlBackslash",
    "KeyB",
    "KeyQ",
    "KeyW",
    "KeyE",
    "KeyR",
    "KeyY",
    "KeyT",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit6",
    "Digit5",
    "Equal",
    "Digit9",
    "Digit7",
    "Minus",
    "Digit8",
    "Digit0",
    "BracketRight",
    "KeyO",
    "KeyU",
    "BracketLeft",
    "KeyI",
    "KeyP",
    "Enter",
    "KeyL",
    "KeyJ",
    "Quote",
    "KeyK",
    "Semicolon",
    "Backslash",
    "Comma",
    "Slash",
    "KeyN",
    "KeyM",
    "Period",
    "Tab",
    "Space",
    "Backquote",
    "Backspace",
    "Escape",
    "MetaRight",
    "MetaLeft",
    "ShiftLeft",
    "CapsLock",
    "AltLeft",
    "ControlLeft",
    "ShiftRight",
    "AltRight",
    "ControlRight",
    "F17",
    "NumpadDecimal",
    "NumpadMultiply",
    "NumpadAdd",
    "NumLock",
    "AudioVolumeUp",
    "AudioVolumeDown",
    "AudioVolumeMute",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadSubtract",
    "F18",
    "F19",
    "NumpadEqual",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "F20",
    "Numpad8",
    "Numpad9",
    "F5",
    "F6",
    "F7",
    "F3",
    "F8",
    "F9",
    "F11",
    "F13",
    "F16",
    "F14",
    "F10",
    "F12",
    "F15",
    "Insert",
    "Help",
    "Home",
    "PageUp",
    "Delete",
    "F4",
    "End",
    "F2",
    "PageDown",
    "F1",
    "ArrowLeft",
    "ArrowRight",
    "ArrowDown",
    "ArrowUp",
    "OSLeft",
    "OSRight",
};

constexpr uint16_t kKeyCodeValues[] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
    17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,
    34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,
    51,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  64,  65,  67,  69,  71,  72,
    73,  74,  75,  76,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,
    91,  92,  96,  97,  98,  99,  100, 101, 103, 105, 106, 107, 109, 111, 113, 114, 114,
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 55,  54,
};

static_assert(std::size(kKeyNames) == 116);
static_assert(std::size(kKeyNames) == std::size(kKeyCodeValues));

}  // namespace

const std::unordered_map<std::string, uint16_t>& KeyCodes() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, uint16_t>();
    for (size_t i = 0; i < std::size(kKeyNames); i++) (*m)[kKeyNames[i]] = kKeyCodeValues[i];
    return m;
  }();
  return *table;
}

const std::unordered_map<std::string, uint64_t>& ModifierFlags() {
  static const auto* table = new std::unordered_map<std::string, uint64_t>{
      {"ShiftLeft", 0x20000},    {"ShiftRight", 0x20000}, {"ControlLeft", 0x40000},
      {"ControlRight", 0x40000}, {"AltLeft", 0x80000},    {"AltRight", 0x80000},
      {"MetaLeft", 0x100000},    {"MetaRight", 0x100000}, {"OSLeft", 0x100000},
      {"OSRight", 0x100000},
  };
  return *table;
}

}  // namespace input
