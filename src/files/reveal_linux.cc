// Revealing a saved file on a Linux desktop: the freedesktop FileManager1 "ShowItems" call
// (which selects the file in the running file manager), else the containing folder opened
// with xdg-open. Neither is waited for.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "files/common.h"
#include "files/saver.h"

namespace files {
namespace {

std::string FindProgram(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    std::string full = base::JoinPath(dir, name);
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// A file URI with every byte outside the unreserved set percent-encoded (commas included,
// which dbus-send would otherwise take as array separators).
std::string FileURI(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

base::Error RevealFile(const std::string& path) {
  std::string dbus = FindProgram("dbus-send");
  std::string xdg = FindProgram("xdg-open");
  if (dbus.empty() && xdg.empty()) {
    return base::Error::New("no file manager: neither dbus-send nor xdg-open is installed");
  }
  // Everything the children need is prepared before forking: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> show = {dbus,
                                   "--session",
                                   "--print-reply",
                                   "--reply-timeout=5000",
                                   "--dest=org.freedesktop.FileManager1",
                                   "--type=method_call",
                                   "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1.ShowItems",
                                   "array:string:" + FileURI(path),
                                   "string:"};
  std::vector<std::string> open = {xdg, DirName(path)};
  auto show_argv = Argv(show);
  auto open_argv = Argv(open);

  pid_t pid = ::fork();
  if (pid < 0) return base::PathError("fork", dbus.empty() ? xdg : dbus, errno);
  if (pid == 0) {
    // The middle process exits at once so the program runs detached from us (no zombie,
    // nothing to wait for).
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    if (!dbus.empty()) {
      pid_t c = ::fork();
      if (c == 0) {
        ::execv(show_argv[0], show_argv.data());
        ::_exit(127);
      }
      if (c > 0) {
        int st = 0;
        while (::waitpid(c, &st, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ::_exit(0);
      }
    }
    if (!xdg.empty()) ::execv(open_argv[0], open_argv.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace files
