// The platform side of remote input: the injecting backend, the permission it needs, and the
// watch on the local user's own mouse and keyboard.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "input/backend.h"

namespace input {

// A new injecting backend aimed at the main display. It also implements Typer and
// ScreenSetter.
base::Result<std::shared_ptr<Backend>> Open();

// Whether this process may inject input. `prompt` asks the system to offer the permission
// where it has such a prompt.
bool Permission(bool prompt);

// Starts the local-input watch if it is not running yet and registers fn, which is called
// (on the watch's poll thread, at most every 100 ms) whenever the local user produced input.
// Returns the function that cancels the registration. Input injected by this process does not
// count. Error: "input: can't watch the local mouse (Accessibility permission missing?)"; a
// later call tries again.
using CancelWatch = std::function<void()>;
base::Result<CancelWatch> WatchLocal(std::function<void()> fn);

namespace detail {
// Platform hooks under WatchLocal: start counting local events (false when that is
// impossible) and read the count.
bool StartLocalHook();
uint64_t LocalCount();
}  // namespace detail

}  // namespace input
