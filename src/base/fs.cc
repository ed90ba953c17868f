/*
 * Reads and replaces whole files, creates directories and joins paths through POSIX calls. A
 * failed call becomes a PathError that keeps its errno, and ErrnoOf gets that number back, which
 * is how IsNotExist tells a missing file from other failures. Success is an empty Error.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

class PathErrorInfo final : public ErrorInfo {
 public:
  PathErrorInfo(std::string op, std::string path, int e) : op_(std::move(op)), path_(std::move(path)), errno_(e) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + std::strerror(errno_); }
  int errnum() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

}  // namespace

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return MakeError<PathErrorInfo>(std::string(op), path, errnum);
}

int ErrnoOf(const Error& e) {
  // As follows the chain of causes, so the errno is found even after the error was wrapped.
  auto* p = As<PathErrorInfo>(e);
  return p ? p->errnum() : 0;
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

// The data is written and synced before the rename, so the old target stays untouched until the
// new content is stored. A failure after the open removes the temporary file.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  ::fchmod(fd, mode);  // the file may have existed with other permissions
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return PathError("write", tmp, e);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError("sync", tmp, e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", tmp, e);
  }
  return {};
}

// Parents come first by recursion: for "a/b/c" with nothing present, the calls descend to "a",
// which has no slash, and the directories are made on the way back.
Error MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return PathError("mkdir", dir, ENOENT);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory after the stat, and
  // because for "a/b/" the recursion has already made "a/b".
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

// Slashes at the seam are dropped first, so "a//" and "/b" give "a/b". A lone "/" is kept and gets
// no second slash, so "/" and "b" give "/b". If one element is empty, the other is returned
// unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out != "/") out += '/';
  out += b;
  return out;
}

}  // namespace base
