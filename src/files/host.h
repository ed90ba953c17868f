// The host end of the "files" data channel: browsing the host's folders, downloads to the
// viewer, uploads from it (into any folder, Downloads, or a clipboard batch) and placing
// uploaded files on the host's clipboard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "files/user.h"

namespace files {

// The outgoing side of the channel. Binary may wait for the channel to drain (back-pressure)
// and must be done with the bytes when it returns: the host reuses one buffer for all frames
// of a download. Both may be called from any thread (the host serialises them).
struct Sender {
  std::function<base::Error(std::string_view)> Text;
  std::function<base::Error(std::string_view)> Binary;
};

// Most file bytes in one outgoing data frame (after the 4-byte request id).
inline constexpr size_t kFrameData = 32768;
// Most entries in one listing.
inline constexpr size_t kMaxEntries = 5000;

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Every channel message, text or binary, in channel order. Ignored once closed.
  void Message(std::string_view data, bool binary);
  // Ends running downloads without further messages, deletes unfinished uploads, releases
  // the user. Idempotent.
  void Close();

  // Told the final path of each completed upload that is not a clipboard file.
  void SetOnReceived(std::function<void(const std::string&)> f);
  // Told the path of each file the viewer downloaded in full.
  void SetOnSent(std::function<void(const std::string&)> f);
  // Places uploaded clipboard files on the host clipboard (the clipboard Sync's
  // SetLocalFiles); unset means the session has no clipboard sharing.
  void SetOnClipboardFiles(std::function<base::Error(const std::vector<std::string>&)> f);

  struct Impl;

 private:
  friend std::shared_ptr<Host> NewHost(UserFunc, Sender, base::LoggerPtr);
  explicit Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<Host> NewHost(UserFunc user, Sender sender, base::LoggerPtr log);

}  // namespace files
