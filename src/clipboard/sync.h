// Clipboard synchronisation for one side of a session: publishes local clipboard changes
// (text in parts, files as references) through a send function and writes what arrives from
// the other side into the local clipboard, without echoing either back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace clipboard {

// Most bytes of text in one "clip" part; at most kMaxParts parts and kMaxText bytes.
inline constexpr size_t kPartSize = 32768;
inline constexpr int kMaxParts = 129;
inline constexpr size_t kMaxText = 4194304;
// Most bytes of files announced at once.
inline constexpr int64_t kMaxFilesTotal = 4294967296;

// A file announced to the other side. JSON keys "path", "name", "size".
struct FileRef {
  std::string path;  // absolute path on the announcing computer
  std::string name;  // its last element
  int64_t size = 0;
  bool operator==(const FileRef&) const = default;
};

// The clipboard operations a Sync works on: the native ones (NativePasteboard) or, in tests,
// an in-memory clipboard.
struct Pasteboard {
  std::function<uint64_t()> seq;
  std::function<base::Result<std::string>()> readText;
  std::function<base::Error(const std::string&)> writeText;
  std::function<base::Result<std::vector<std::string>>()> readFiles;
  std::function<base::Error(const std::vector<std::string>&)> writeFiles;
};

// This computer's clipboard (native.h).
Pasteboard NativePasteboard();

// Sends one text message to the other side.
using SendFunc = std::function<base::Error(std::string_view)>;

// {"t":"ready","files":true} or {"t":"ready"}: what the host sends once its Sync runs.
std::string ReadyMessage(bool files);

class Sync {
 public:
  Sync(SendFunc send, Pasteboard pb, base::LoggerPtr log);
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Told about the files this side announces (also an empty list). Set before Run.
  std::function<void(const std::vector<FileRef>&)> OnLocalFiles;

  // Polls the clipboard every 400 ms and publishes changes until ctx ends. With publish_now
  // the current clipboard is offered at once.
  void Run(const base::Context& ctx, bool publish_now);
  // One message from the other side ("clip" parts, "clipforget"); others are ignored.
  void Handle(std::string_view msg);
  // Puts files that arrived from the other side on this clipboard without announcing them
  // back.
  base::Error SetLocalFiles(const std::vector<std::string>& paths);
  // Forgets the last announced files, so copying them again announces them again.
  void Forget();

 private:
  void Publish();
  void PublishFiles(const std::vector<std::string>& paths);

  SendFunc send_;
  Pasteboard pb_;
  base::LoggerPtr log_;

  std::mutex mu_;  // guards the fields below
  uint64_t lastSeq_ = 0;
  std::string lastText_;
  std::string lastFile_;
  uint64_t nextID_ = 0;
  uint64_t inID_ = 0;
  std::vector<std::string> inParts_;
  std::vector<bool> inHave_;
  int inGot_ = 0;
};

}  // namespace clipboard
