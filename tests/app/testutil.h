// Helpers shared by the application's tests: a scratch directory and waiting for a condition.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace apptest {

// A fresh directory under /tmp, removed with everything in it at the end of its scope.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/corvane-app-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Polls f every `step` until it holds or `limit` has passed; whether it held.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace apptest
