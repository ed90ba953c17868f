// Clipboard synchronisation for one side of a session: publishes local clipboard changes
// (text and images in parts, files as references) through a send function and writes what
// arrives from the other side into the local clipboard, without echoing either back.
// Images go only to a side that said it takes them: the host in its "ready" message
// ("images":true), the viewer with a {"t":"clipcaps","images":true} message when its
// synchroniser starts. Older peers say neither and get text and files only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"

namespace clipboard {

// Most bytes of text in one "clip" part; at most kMaxParts parts and kMaxText bytes.
inline constexpr size_t kPartSize = 32768;
inline constexpr int kMaxParts = 129;
inline constexpr size_t kMaxText = 4194304;
// Most bytes of one image, and of parts of its Base64 text (kPartSize characters each).
inline constexpr size_t kMaxImage = 4194304;
inline constexpr int kMaxImageParts =
    static_cast<int>((4 * ((kMaxImage + 2) / 3) + kPartSize - 1) / kPartSize);
// Most bytes of files announced at once.
inline constexpr int64_t kMaxFilesTotal = 4294967296;

// A file announced to the other side. JSON keys "path", "name", "size".
struct FileRef {
  std::string path;  // absolute path on the announcing computer
  std::string name;  // its last element
  int64_t size = 0;
  bool operator==(const FileRef&) const = default;
};

// An image on the clipboard: its media type ("image/png") and its bytes.
struct Image {
  std::string type;
  std::string data;
  bool operator==(const Image&) const = default;
};

// Whether a media type names an image we carry: "image/" and a short subtype of
// lowercase letters, digits and "+-.".
bool ImageType(std::string_view type);

// The clipboard operations a Sync works on: the native ones (NativePasteboard) or, in tests,
// an in-memory clipboard.
struct Pasteboard {
  std::function<uint64_t()> seq;
  std::function<base::Result<std::string>()> readText;
  std::function<base::Error(const std::string&)> writeText;
  std::function<base::Result<std::vector<std::string>>()> readFiles;
  std::function<base::Error(const std::vector<std::string>&)> writeFiles;
  // Optional: without them no image is read or written. readImage gives an empty Image
  // when the clipboard holds none.
  std::function<base::Result<Image>()> readImage;
  std::function<base::Error(const Image&)> writeImage;
};

// This computer's clipboard (native.h).
Pasteboard NativePasteboard();

// Sends one text message to the other side.
using SendFunc = std::function<base::Error(std::string_view)>;

// {"t":"ready","files":true,"images":true} and the like: what the host sends once its Sync
// runs.
std::string ReadyMessage(bool files, bool images = false);
// What a viewer's Sync sends first when it takes images.
inline constexpr std::string_view kCapsMessage = R"({"t":"clipcaps","images":true})";

class Sync {
 public:
  Sync(SendFunc send, Pasteboard pb, base::LoggerPtr log);
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Told about the files this side announces (also an empty list). Set before Run.
  std::function<void(const std::vector<FileRef>&)> OnLocalFiles;
  // Run begins by telling the other side that this side takes images (kCapsMessage). Set
  // before Run, on the viewer's side.
  bool AnnounceImages = false;

  // Whether the other side takes images; also set by its kCapsMessage.
  void SetPeerTakesImages(bool yes);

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
  void PublishImage();
  // Sends data in numbered parts of kPartSize bytes; fields are added to every part.
  base::Error SendParts(const char* t, uint64_t id, const std::vector<std::string_view>& parts,
                        const std::string& type);
  void HandleImage(const base::Json& j);

  // One message being put together from its parts.
  struct Assembly {
    uint64_t id = 0;
    std::string tag;  // what else every part must agree on (an image's type)
    std::vector<std::string> parts;
    std::vector<bool> have;
    int got = 0;
    // Adds part i of n of message id; the whole once every part is there.
    std::optional<std::string> Add(uint64_t id, const std::string& tag, int i, int n,
                                   std::string d);
  };

  SendFunc send_;
  Pasteboard pb_;
  base::LoggerPtr log_;

  std::mutex mu_;  // guards the fields below
  uint64_t lastSeq_ = 0;
  std::string lastText_;
  std::string lastFile_;
  Image lastImage_;
  bool peerImages_ = false;
  uint64_t nextID_ = 0;
  Assembly inText_;
  Assembly inImage_;
};

}  // namespace clipboard
