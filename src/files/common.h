// Helpers shared by the host end of the files channel and the viewer's save service: the
// open-file handle, file-name cleaning, unique file creation, clipboard batch folders and
// the texts shown to the user for errors.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "files/user.h"

namespace files {

// A move-only owner of an open file descriptor. Errors are path errors (base::PathError)
// so that Friendly can tell "not found" and "access denied" apart.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing file for reading. Never blocks on FIFOs or devices while opening;
  // with nonblocking, reads do not block either (they fail with EAGAIN instead).
  static base::Result<File> OpenRead(const std::string& path, bool nonblocking = false);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of data.
  base::Error Write(std::string_view data);
  // Reads up to buf.size() bytes; 0 at end of file.
  base::Result<size_t> Read(std::span<char> buf);
  // Reads up to buf.size() bytes at offset; 0 at end of file.
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off);
  // Closes the descriptor and reports the close error (once).
  base::Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// "invalid file name", "invalid clipboard batch", ...: the texts shown to the user.
const base::Error& ErrInvalidName();

// Turns a name sent by the peer into one safe file name: only the last path element (both
// separators count), control and reserved characters replaced by "_", no trailing dots or
// spaces, at most 240 bytes with the extension kept. Fails with "invalid file name".
base::Result<std::string> CleanName(std::string_view name);

// Creates folder (0755, with parents) and in it a new file named name, or "stem (N).ext"
// for N = 2..999 when taken; exclusive creation, mode 0644, never through a symbolic link.
// Run it through User::Run.
base::Result<File> CreateUnique(const std::string& folder, const std::string& name);

// The text the peer is shown for err: "not found", "access denied", the bare system reason
// for other path errors, otherwise the error's own text.
std::string Friendly(const base::Error& err);

// Lexical path cleaning: duplicate separators, "." and ".." elements removed; "" gives ".".
std::string CleanPath(std::string_view path);
// The folder part of a cleaned path ("/" for "/x", "." for "x").
std::string DirName(std::string_view path);
// The last element of a path.
std::string BaseName(std::string_view path);

// The clipboard batch folders under a user's ClipDir: only the newest batch exists on disk,
// and only files completed in it may be placed on the clipboard.
class ClipBatches {
 public:
  // The folder of the named batch (letters, digits and "-" are kept; 1 to 40 of them).
  // Switching to a new batch deletes the previous batches' files.
  base::Result<std::string> Dir(const User& u, std::string_view batch);
  // Records a completed file of the current batch.
  void Add(const std::string& path);
  // Succeeds when paths is non-empty and every path was completed in the current batch.
  base::Error Check(const std::vector<std::string>& paths);

 private:
  std::mutex mu_;
  std::string batch_;
  std::string dir_;  // folder of the current batch
  std::optional<std::set<std::string>> saved_;
};

}  // namespace files
