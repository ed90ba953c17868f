// A fresh folder per input for the targets that create files, removed afterwards, and a
// files::User confined to it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "files/user.h"

namespace fuzz {

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/corvane-fuzz-XXXXXX";
    if (::mkdtemp(tmpl)) root_ = tmpl;
    std::filesystem::create_directories(root_ + "/Downloads");
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }

  files::User User() const {
    files::User u;
    u.Run = [](const files::Op& op) { return op(); };
    u.Home = root_;
    u.Downloads = root_ + "/Downloads";
    u.ClipDir = root_ + "/Clipboard";
    u.Places = {{"Home", root_}, {"Downloads", u.Downloads}};
    return u;
  }

 private:
  std::string root_;
};

}  // namespace fuzz
