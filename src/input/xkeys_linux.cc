#include "input/xkeys_linux.h"

#include <iterator>

namespace input {

namespace {

struct Entry {
  const char* name;
  uint8_t evdev;  // KEY_* of linux/input-event-codes.h
};

// Unlike a Mac keyboard, a PC keyboard has separate Insert and Help keys and a real NumLock,
// so those names keep their own keys here.
constexpr Entry kEntries[] = {
    {"KeyA", 30},
    {"KeyS", 31},
    {"KeyD", 32},
    {"KeyF", 33},
    {"KeyH", 35},
    {"KeyG", 34},
    {"KeyZ", 44},
    {"KeyX", 45},
    {"KeyC", 46},
    {"KeyV", 47},
    {"IntlBackslash", 86},
    {"KeyB", 48},
    {"KeyQ", 16},
    {"KeyW", 17},
    {"KeyE", 18},
    {"KeyR", 19},
    {"KeyY", 21},
    {"KeyT", 20},
    {"Digit1", 2},
    {"Digit2", 3},
    {"Digit3", 4},
    {"Digit4", 5},
    {"Digit6", 7},
    {"Digit5", 6},
    {"Equal", 13},
    {"Digit9", 10},
    {"Digit7", 8},
    {"Minus", 12},
    {"Digit8", 9},
    {"Digit0", 11},
    {"BracketRight", 27},
    {"KeyO", 24},
    {"KeyU", 22},
    {"BracketLeft", 26},
    {"KeyI", 23},
    {"KeyP", 25},
    {"Enter", 28},
    {"KeyL", 38},
    {"KeyJ", 36},
    {"Quote", 40},
    {"KeyK", 37},
    {"Semicolon", 39},
    {"Backslash", 43},
    {"Comma", 51},
    {"Slash", 53},
    {"KeyN", 49},
    {"KeyM", 50},
    {"Period", 52},
    {"Tab", 15},
    {"Space", 57},
    {"Backquote", 41},
    {"Backspace", 14},
    {"Escape", 1},
    {"MetaRight", 126},
    {"MetaLeft", 125},
    {"ShiftLeft", 42},
    {"CapsLock", 58},
    {"AltLeft", 56},
    {"ControlLeft", 29},
    {"ShiftRight", 54},
    {"AltRight", 100},
    {"ControlRight", 97},
    {"F17", 187},
    {"NumpadDecimal", 83},
    {"NumpadMultiply", 55},
    {"NumpadAdd", 78},
    {"NumLock", 69},
    {"AudioVolumeUp", 115},
    {"AudioVolumeDown", 114},
    {"AudioVolumeMute", 113},
    {"NumpadDivide", 98},
    {"NumpadEnter", 96},
    {"NumpadSubtract", 74},
    {"F18", 188},
    {"F19", 189},
    {"NumpadEqual", 117},
    {"Numpad0", 82},
    {"Numpad1", 79},
    {"Numpad2", 80},
    {"Numpad3", 81},
    {"Numpad4", 75},
    {"Numpad5", 76},
    {"Numpad6", 77},
    {"Numpad7", 71},
    {"F20", 190},
    {"Numpad8", 72},
    {"Numpad9", 73},
    {"F5", 63},
    {"F6", 64},
    {"F7", 65},
    {"F3", 61},
    {"F8", 66},
    {"F9", 67},
    {"F11", 87},
    {"F13", 183},
    {"F16", 186},
    {"F14", 184},
    {"F10", 68},
    {"F12", 88},
    {"F15", 185},
    {"Insert", 110},
    {"Help", 138},
    {"Home", 102},
    {"PageUp", 104},
    {"Delete", 111},
    {"F4", 62},
    {"End", 107},
    {"F2", 60},
    {"PageDown", 109},
    {"F1", 59},
    {"ArrowLeft", 105},
    {"ArrowRight", 106},
    {"ArrowDown", 108},
    {"ArrowUp", 103},
    {"OSLeft", 125},
    {"OSRight", 126},
};

static_assert(std::size(kEntries) == 116);

}  // namespace

const std::unordered_map<std::string, uint8_t>& XKeycodes() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, uint8_t>();
    for (const Entry& e : kEntries) (*m)[e.name] = uint8_t(e.evdev + 8);
    return m;
  }();
  return *table;
}

}  // namespace input
