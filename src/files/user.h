// The file-system view of the account on whose behalf transfers run, with the folder
// shortcuts shown in the viewer's file panel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace files {

// A named folder shortcut. JSON keys "name" and "path".
struct Place {
  std::string name;
  std::string path;  // absolute
};

// An operation run on behalf of the user (open, create, list, make folders).
using Op = std::function<base::Error()>;

struct User {
  // Runs a file-system operation for the user and returns its error.
  std::function<base::Error(const Op&)> Run;
  std::string Home;
  // Default landing folder of transfers: Home/Downloads, whether or not it exists.
  std::string Downloads;
  // Root of the clipboard batch folders.
  std::string ClipDir;
  std::vector<Place> Places;
  // Whether Run acts for another account than the process's own.
  bool Impersonated = false;
  // Releases what Run holds; empty for the process's own account.
  std::function<void()> close;

  void Close() const {
    if (close) close();
  }
};

using UserFunc = std::function<base::Result<User>()>;

// The process's own account: Run calls the operation directly; Places are Home, then
// Desktop, Documents and Downloads when they exist as folders, then Computer ("/");
// ClipDir is "Corvane Clipboard" inside $TMPDIR, or inside /tmp when that is empty.
base::Result<User> CurrentUser();

}  // namespace files
