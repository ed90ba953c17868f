#include "files/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"

namespace files {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<File> File::OpenRead(const std::string& path, bool nonblocking) {
  // O_NONBLOCK keeps a FIFO without writer from hanging the open; reads are made blocking
  // again afterwards.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::PathError("open", path, errno);
  if (!nonblocking) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return File(fd, path);
}

base::Error File::Write(std::string_view data) {
  if (fd_ < 0) return base::PathError("write", path_, EBADF);
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

base::Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return base::PathError("read", path_, EBADF);
  for (;;) {
    ssize_t r = ::read(fd_, buf.data(), buf.size());
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::PathError("read", path_, errno);
  }
}

base::Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) {
  if (fd_ < 0) return base::PathError("read", path_, EBADF);
  for (;;) {
    ssize_t r = ::pread(fd_, buf.data(), buf.size(), off);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::PathError("read", path_, errno);
  }
}

base::Error File::Close() {
  if (fd_ < 0) return base::PathError("close", path_, EBADF);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return base::PathError("close", path_, errno);
  return {};
}

const base::Error& ErrInvalidName() {
  static const base::Error e = base::Error::New("invalid file name");
  return e;
}

namespace {

const base::Error& ErrInvalidBatch() {
  static const base::Error e = base::Error::New("invalid clipboard batch");
  return e;
}

constexpr size_t kMaxName = 240;
constexpr size_t kMaxExt = 20;

// Moves a cut position back so that it does not fall inside a UTF-8 sequence.
size_t RuneCut(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

base::Result<std::string> CleanName(std::string_view in) {
  std::string s(in);
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string_view v = base::TrimSpace(s);
  if (auto slash = v.rfind('/'); slash != std::string_view::npos) v.remove_prefix(slash + 1);
  std::string name(v);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || std::strchr("<>:\"|?*", c) != nullptr) c = '_';
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty() || name == "." || name == "..") return ErrInvalidName();
  if (name.size() > kMaxName) {
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    if (!ext.empty() && ext.size() <= kMaxExt) {
      // Cut on a character boundary so that the name stays valid UTF-8.
      name = name.substr(0, RuneCut(name, kMaxName - ext.size())) + ext;
    } else {
      name = name.substr(0, RuneCut(name, kMaxName));
    }
  }
  return name;
}

base::Result<File> CreateUnique(const std::string& folder, const std::string& name) {
  if (base::Error e = base::MkdirAll(folder, 0755)) return e;
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext;
    std::string path = base::JoinPath(folder, candidate);
    // O_EXCL refuses any existing entry, a symbolic link included, so a planted link can
    // never redirect the write.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return File(fd, path);
    if (errno != EEXIST) return base::PathError("open", path, errno);
  }
  return base::Error::New("too many files with that name");
}

std::string Friendly(const base::Error& err) {
  if (!err) return {};
  int e = base::ErrnoOf(err);
  if (e == ENOENT) return "not found";
  if (e == EACCES || e == EPERM) return "access denied";
  if (e != 0) return std::strerror(e);
  return err.Message();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath(".");
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

namespace {

// Makes root a private folder of this account. The default root lies in the shared /tmp,
// where another account could have planted the name first (as a folder of its own or a link
// elsewhere); such a root is refused rather than written into or cleaned out.
base::Error PrivateRoot(const std::string& root) {
  if (base::Error e = base::MkdirAll(root, 0700)) return e;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return base::PathError("lstat", root, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::PathError("open", root, EACCES);
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
    return base::PathError("chmod", root, errno);
  }
  return {};
}

}  // namespace

base::Result<std::string> ClipBatches::Dir(const User& u, std::string_view batch) {
  std::string name;
  for (char c : batch) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      name += c;
    }
  }
  if (name.empty() || name.size() > 40 || u.ClipDir.empty()) return ErrInvalidBatch();
  std::string dir = base::JoinPath(u.ClipDir, name);
  std::lock_guard<std::mutex> lk(mu_);
  if (name != batch_ || !saved_) {
    base::Error root;
    auto op = [&]() -> base::Error {
      if ((root = PrivateRoot(u.ClipDir))) return root;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(u.ClipDir, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == name) continue;
        std::error_code rec;
        std::filesystem::remove_all(it->path(), rec);  // never follows links
      }
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::PathError("mkdir", dir, errno);
      }
      return {};
    };
    if (u.Run) {
      u.Run(op);
    } else {
      op();
    }
    // Clean-up failures are not reported, but a root that is not ours is never used.
    if (root) return root;
    batch_ = name;
    dir_ = CleanPath(dir);
    saved_.emplace();
  }
  return dir;
}

void ClipBatches::Add(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only files of the current batch count: a slow upload that finishes after a newer batch
  // started lies in a folder that has been deleted.
  if (saved_ && DirName(path) == dir_) saved_->insert(path);
}

base::Error ClipBatches::Check(const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Error::New("no files");
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& p : paths) {
    if (!saved_ || !saved_->count(p)) return base::Error::New("not a received clipboard file");
  }
  return {};
}

}  // namespace files
