// The login item: an XDG autostart entry that starts the installed copy when the user
// logs in. It is the control API's start-at-login provider.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/server.h"

namespace app {

// The login item file: "autostart/<application id>.desktop" in $XDG_CONFIG_HOME, else in
// ~/.config. Empty when neither can be found.
std::string LoginPlist();

// arg written as one argument of a desktop entry's Exec value: quoted when it holds a
// reserved character, then escaped as a string value ("%" doubled for field codes). An
// error for text a desktop entry cannot carry (invalid UTF-8, control characters other
// than tab, newline and carriage return).
base::Result<std::string> DesktopExecQuote(std::string_view arg);

class LoginAgent : public gui::Autostart {
 public:
  // Whether the login item file exists.
  bool Enabled() override;
  // On: writes the entry for the running bundle (mode 0644); off: removes it (a missing
  // file is fine).
  base::Error SetEnabled(bool on) override;
};

}  // namespace app
