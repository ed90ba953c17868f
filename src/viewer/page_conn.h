// The viewer page's WebSocket to the bridge. The connection arrives as an HTTP exchange of
// the control API server; the WebSocket runs on a duplicate of its descriptor with an I/O
// thread of its own, so that one reader and one writer on different threads never touch
// the protocol state at the same time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"

namespace gui {
struct Exchange;
}

namespace viewer {

class PageConn {
 public:
  struct Impl;

  // Completes the opening handshake of the exchange's upgrade request. Inbound messages
  // larger than readLimit bytes end the connection.
  static base::Result<std::shared_ptr<PageConn>> Accept(gui::Exchange& ex, size_t readLimit);
  explicit PageConn(std::unique_ptr<Impl> impl);
  // Closes the connection and stops its I/O thread.
  ~PageConn();
  PageConn(const PageConn&) = delete;
  PageConn& operator=(const PageConn&) = delete;

  // One whole message; fails once the connection is broken, closed or idle without answering
  // pings. One Read at a time.
  base::Result<std::string> Read();
  // Writes one text message; the connection is closed when it takes longer than timeout.
  // One Write at a time (it may overlap a Read).
  base::Error Write(std::string_view text, base::Clock::duration timeout);
  // Closes the connection; pending and later operations fail. Idempotent.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace viewer
