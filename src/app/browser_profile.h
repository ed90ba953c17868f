// The browser profile our window runs in: settings that keep the browser's own prompts and
// helpers out of a window that is ours, not a web browser.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// Writes the profile's preferences (profileDir/Default/Preferences) so that the browser
// never offers to save or fill passwords, addresses or cards, nor to translate our pages:
// its "Save password?" bubble would otherwise cover a session after a password sign-in.
// Keeps every other preference the browser stored there; a file that is not a JSON object
// is replaced. Call before the browser starts.
base::Error PrepareBrowserProfile(const std::string& profileDir);

}  // namespace app
