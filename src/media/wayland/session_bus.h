// The session bus as the desktop's screen-sharing sessions need it: a private connection of
// our own (the compositor and the portal tie their sessions to it, so its end, also when the
// process dies, ends them), and GError texts.
#pragma once

#include <gio/gio.h>

#include <string>

namespace media::bus {

// The error's message (or a generic one), and frees it.
std::string TakeError(GError* e);
// A new private connection to the session bus; nullptr (and *err set) when there is none.
GDBusConnection* Connect(std::string* err);
// Closes and releases a connection from Connect; null is ignored.
void Disconnect(GDBusConnection* c);

}  // namespace media::bus
