// The viewer computer's save service: a small local HTTP interface through which the viewer
// page writes downloaded files, reveals them, reads files copied on this computer and puts
// received clipboard files on the local clipboard. One per viewer session; every request
// must carry a non-empty "X-Corvane" header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "files/http.h"
#include "files/user.h"

namespace files {

// Largest block the page may read with one "read" request.
inline constexpr int64_t kMaxRead = 8388608;

// Shows a file selected in the desktop's file manager; only a failure to start is reported.
base::Error RevealFile(const std::string& path);

class Saver {
 public:
  explicit Saver(UserFunc user);
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Puts files on the local clipboard (the viewer clipboard Sync's SetLocalFiles).
  void SetOnClipboardFiles(std::function<base::Error(const std::vector<std::string>&)> f);
  // Replaces how saved files are revealed (RevealFile by default).
  void SetReveal(std::function<base::Error(const std::string&)> f);

  // Replaces the set of local files the page may read.
  void Offer(const std::vector<std::string>& paths);
  // Serves one request; the path is relative to the save mount ("/begin", "/read", ...).
  void ServeHTTP(HttpResponse& w, const HttpRequest& r);
  // Deletes every unfinished save (a page that went away cannot finish them); the saver
  // stays in service. Completed files stay.
  void DiscardUnfinished();
  // Deletes every unfinished save and releases the user. Completed files stay.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace files
