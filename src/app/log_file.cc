// The process log: dir/corvane.log, moved aside to corvane.log.old when it grew past 5 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/app.h"
#include "base/fs.h"

namespace app {

LogWriter LogFile(const std::string& dir, const std::string& name) {
  std::string path = base::JoinPath(dir, name);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateSize) {
    // A failed move only means the log keeps growing; that must not stop the program.
    (void)std::rename(path.c_str(), (path + ".old").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  return {base::FdSink(fd, true), fd};
}

base::LoggerPtr NewLogger(const std::string& dir) {
  LogWriter w = LogFile(dir, kLogName);
  if (w.fd >= 0) InstallCrashOutput(w.fd);
  return std::make_shared<const base::Logger>(w.sink);
}

}  // namespace app
