// Finding programs on Linux.
#pragma once

#include <string>

namespace app {

// The first executable regular file called name in $PATH, or empty.
std::string FindExecutable(const std::string& name);

}  // namespace app
