// A small HTTP server on loopback that serves the page the window shows until the control
// panel is built into this program.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "base/result.h"

namespace app {

class PageServer {
 public:
  ~PageServer();
  // Listens on 127.0.0.1 with a free port and serves on a thread of its own.
  static base::Result<std::shared_ptr<PageServer>> Start(base::LoggerPtr log);
  // "http://127.0.0.1:<port>/"
  std::string URL() const;
  // Stops serving; idempotent.
  void Close();

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
