// Unpacking update packages with libarchive, in-process.
//
// Every entry is created relative to an open descriptor of the target directory, one path
// element at a time with O_NOFOLLOW, so a link that an earlier entry planted can never
// redirect a later write. Links themselves are allowed only when, followed, they stay inside
// the target; that is checked once everything is unpacked, when all of them exist.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

#include "app/install.h"
#include "base/fs.h"

namespace app {

namespace {

// Holds a descriptor and closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

base::Error Fail(const std::string& name, const std::string& why) {
  return base::Error::New(name + ": " + why);
}

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "damaged archive";
}

std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The elements of an entry name below the target, without "." and empty ones; an error for
// an absolute name or a ".." element.
base::Result<std::vector<std::string>> EntryElements(const std::string& name) {
  if (name.empty()) return Fail("\"\"", "empty name");
  if (name[0] == '/') return Fail(name, "absolute path");
  std::vector<std::string> out;
  for (auto& e : SplitSlash(name)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") return Fail(name, "path leaves the target directory");
    out.push_back(std::move(e));
  }
  return out;
}

// Opens (creating as needed) the directory made of elems[0..n) below root, never following
// a link.
base::Result<Fd> OpenDirs(int root, const std::vector<std::string>& elems, size_t n,
                          const std::string& name) {
  Fd cur(::dup(root));
  if (cur.get() < 0) return base::PathError("dup", name, errno);
  for (size_t i = 0; i < n; ++i) {
    const char* e = elems[i].c_str();
    if (::mkdirat(cur.get(), e, 0755) != 0 && errno != EEXIST)
      return base::PathError("mkdir", name, errno);
    int fd = ::openat(cur.get(), e, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Fail(name, "path goes through a link or file");
      return base::PathError("open", name, errno);
    }
    cur = Fd(fd);
  }
  return cur;
}

base::Error WriteData(archive* a, int fd, const std::string& name) {
  for (;;) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Fail(name, ArchiveError(a));
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t w = ::pwrite(fd, p, size, offset);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", name, errno);
      }
      p += w;
      size -= static_cast<size_t>(w);
      offset += w;
    }
  }
}

base::Error ExtractEntry(archive* a, archive_entry* entry, int root) {
  const char* raw = archive_entry_pathname(entry);
  if (!raw) return Fail("?", "entry without a name");
  std::string name = raw;
  auto elems = EntryElements(name);
  if (!elems) return elems.error();
  if (archive_entry_hardlink(entry)) return Fail(name, "hard links are not allowed");
  if (elems->empty()) {
    // The target itself ("./"): nothing to create.
    if (archive_entry_filetype(entry) == AE_IFDIR) return {};
    return Fail(name, "not a directory");
  }
  const std::string& last = elems->back();
  size_t depth = elems->size() - 1;

  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
      auto dir = OpenDirs(root, *elems, elems->size(), name);
      return dir ? base::Error() : dir.error();
    }
    case AE_IFREG: {
      auto dir = OpenDirs(root, *elems, depth, name);
      if (!dir) return dir.error();
      // No set-id bits and nothing writable by others, whatever the archive says.
      mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
      Fd f(::openat(dir->get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode));
      if (f.get() < 0) {
        if (errno == EEXIST) return Fail(name, "listed twice");
        return base::PathError("create", name, errno);
      }
      if (base::Error err = WriteData(a, f.get(), name)) return err;
      // A sparse file may end in a hole that no data block reaches.
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
          ::ftruncate(f.get(), archive_entry_size(entry)) != 0)
        return base::PathError("truncate", name, errno);
      if (::fchmod(f.get(), mode) != 0) return base::PathError("chmod", name, errno);
      return {};
    }
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (!target || !*target) return Fail(name, "link without a target");
      if (target[0] == '/') return Fail(name, "link to an absolute path");
      auto dir = OpenDirs(root, *elems, depth, name);
      if (!dir) return dir.error();
      if (::symlinkat(target, dir->get(), last.c_str()) != 0) {
        if (errno == EEXIST) return Fail(name, "listed twice");
        return base::PathError("symlink", name, errno);
      }
      return {};
    }
    default:
      return Fail(name, "not a file, directory or link");
  }
}

// Whether the link at root/dir/<name>, whose target is target, stays inside root when it is
// followed to the end (through further links; missing elements count by name).
bool LinkStaysInside(const std::string& root, std::vector<std::string> dir,
                     const std::string& target) {
  std::deque<std::string> rest;
  for (auto& e : SplitSlash(target)) rest.push_back(std::move(e));
  if (target.empty() || target[0] == '/') return false;
  int hops = 0;
  while (!rest.empty()) {
    std::string e = std::move(rest.front());
    rest.pop_front();
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (dir.empty()) return false;
      dir.pop_back();
      continue;
    }
    std::string p = root;
    for (const auto& d : dir) p += "/" + d;
    p += "/" + e;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++hops > 40) return false;
      char buf[PATH_MAX];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] == '/') return false;
      auto more = SplitSlash(std::string_view(buf, static_cast<size_t>(n)));
      rest.insert(rest.begin(), more.begin(), more.end());
      continue;
    }
    dir.push_back(std::move(e));
  }
  return true;
}

base::Error CheckLinks(const std::string& root) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::filesystem::path rel = it->path().lexically_relative(root);
    std::vector<std::string> dir;
    for (const auto& e : rel.parent_path()) dir.push_back(e.string());
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (lec || !LinkStaysInside(root, dir, target))
      return Fail(rel.string(), "link does not stay inside the target directory");
  }
  if (ec) return base::PathError("walk", root, ec.value());
  return {};
}

}  // namespace

base::Error Unpack(const std::string& package, const std::string& dir) {
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return base::PathError("open", dir, errno);

  archive* a = archive_read_new();
  if (!a) return base::Error::New("cannot allocate an archive reader");
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_xz(a);

  base::Error err;
  if (archive_read_open_filename(a, package.c_str(), 65536) != ARCHIVE_OK) {
    err = Fail(package, ArchiveError(a));
  } else {
    for (;;) {
      archive_entry* entry;
      int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        err = Fail(package, ArchiveError(a));
        break;
      }
      if ((err = ExtractEntry(a, entry, root.get()))) break;
    }
  }
  archive_read_free(a);
  if (err) return err;
  return CheckLinks(dir);
}

}  // namespace app
