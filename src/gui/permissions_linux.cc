#include "gui/internal.h"

namespace gui {

// Screen capture and input injection need no grant on an X11 session, so there is no
// settings pane to open.
void OpenPermissionPane(const std::string&) {}

}  // namespace gui
