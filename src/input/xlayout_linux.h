// Keys injected through XTEST are translated with the keymap of the XTEST keyboard device,
// which is not necessarily the layout the user sees: desktops set the layout on the keyboards
// they find, and XTEST's keeps the server's default (so AltGr on a German host would be a
// plain Alt). LayoutFollower gives the XTEST keyboard the keymap of the user's keyboard and
// copies it again when that keymap changes.
#pragma once

#include <X11/Xlib.h>

namespace input {

class LayoutFollower {
 public:
  // Finds the two keyboards on d, a connection the caller owns and reads no events from, and
  // copies the keymap once. Without XKB or XInput 2, or without a keyboard to follow, it does
  // nothing.
  explicit LayoutFollower(Display* d);
  LayoutFollower(const LayoutFollower&) = delete;
  LayoutFollower& operator=(const LayoutFollower&) = delete;

  // Copies the keymap again if the user's keyboard's keymap changed since the last copy.
  void Update();

 private:
  void copy();

  Display* const d_;
  int xkbEvent_ = -1;
  int xtest_ = -1;  // the XTEST slave keyboard
  int user_ = -1;   // the keyboard it follows
  bool stale_ = false;
};

}  // namespace input
