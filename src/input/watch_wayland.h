// The local-input watch on a GNOME Wayland session. Mutter does not say which device an event
// came from, only how long the user has been idle, and our own injections reset that too. So
// input counts as the local user's only when it happened clearly after our last injection.
#pragma once

#include <cstdint>

namespace input {

// Starts the poll of Mutter's idle time (once per process); false when it cannot run.
bool StartWaylandLocalHook();
// Local input events seen so far (each poll that saw new local input counts one).
uint64_t WaylandLocalCount();
// Called by the Wayland backend whenever it injects something.
void NoteWaylandInjection();

}  // namespace input
