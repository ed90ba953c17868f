// Alerts on Linux: zenity or kdialog when present and a display is there, else the message
// on standard error. The message travels as one argument; no shell ever sees it.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/exec_linux.h"

extern char** environ;

namespace {

using app::FindExecutable;

// Runs argv and waits for it; true when the dialog ran (whatever button closed it).
bool RunDialog(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // The dialog gets the standard streams and nothing else of ours.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // 0 and 1 are the dialogs' button answers; anything else means it could not be shown.
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

bool HaveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

extern "C" void cr_alert(const char* msg) {
  std::string text = msg ? msg : "";
  if (HaveDisplay()) {
    if (std::string z = FindExecutable("zenity"); !z.empty()) {
      if (RunDialog({z, "--error", "--no-markup", "--title=Corvane", "--text=" + text})) return;
    }
    if (std::string k = FindExecutable("kdialog"); !k.empty()) {
      if (RunDialog({k, "--title", "Corvane", "--error", text})) return;
    }
  }
  std::string line = text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}
