/*
 * Builds the user record for the process's own account from its home folder and environment, and
 * fails only when the home folder is unknown.
 */
#include "files/user.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/fs.h"
#include "files/common.h"

namespace files {

base::Result<User> CurrentUser() {
  std::string home = base::HomeDir();
  if (home.empty()) return base::Error::New("user: home folder unknown");
  User u;
  u.Run = [](const Op& op) { return op(); };
  u.Home = home;
  u.Downloads = base::JoinPath(home, "Downloads");
  const char* tmp = std::getenv("TMPDIR");
  u.ClipDir = CleanPath(base::JoinPath(tmp && *tmp ? tmp : "/tmp", "Corvane Clipboard"));
  u.Places.push_back({"Home", home});
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    std::string p = base::JoinPath(home, name);
    struct stat st;
    // stat follows symbolic links, so a Desktop that links to a folder is listed too.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) u.Places.push_back({name, p});
  }
  u.Places.push_back({"Computer", "/"});
  return u;
}

}  // namespace files
