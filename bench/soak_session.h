// The soak benchmark's sessions as the viewer side drives them: one page of the shared
// headless Chromium per session, each step answered by the page, and the end in turn.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_util.h"
#include "soak_host.h"

namespace service {
class Service;
}

namespace soak {

inline constexpr char kTable[] = "corvane_soak";  // the nftables table of the netkill end
inline constexpr int kFileSize = 64 * 1024;       // the file each session downloads

// Runs nft with these arguments; false when it failed.
bool Nft(const std::string& args);

enum class End { kClean, kPage, kNetkill };
inline const char* EndName(End e) {
  return e == End::kClean ? "clean" : e == End::kPage ? "page" : "netkill";
}

struct Outcome {
  int n = 0;
  End end = End::kClean;
  bool ok = false;
  std::string why;
  int frames = 0;
  double endSeconds = -1;  // from the end of the session to the host letting it go
};

struct Options {
  int sessions = 200, concurrent = 4, rounds = 50, warmup = 10, video = 3, netkillWait = 60;
  int iterations = 10000, width = 1280, height = 720;
  bool netkill = true;
  bool gstCount = true;               // the leaks tracer in the host (it costs memory of its own)
  std::vector<int> ends = {0, 1, 2};  // End values in turn
  std::vector<std::string> hostEnv;   // extra KEY=VALUE for the host process
  bool trimIdle = false;              // malloc_trim(0) in the host before each idle sample
};

struct Run;
class Hub;

class Soak {
 public:
  Soak(const Options& o, HostProc& host, std::shared_ptr<service::Service> viewerSvc,
       bench::Viewer& viewer, std::string hostID, std::string file);
  ~Soak();

  // One session from connect to the host letting it go.
  Outcome RunOne(int n, End end);

  // Until the host has no session or request; false at the deadline.
  bool WaitHostIdle(std::chrono::seconds limit);

 private:
  // The page's answer to one step, or an error text in *why.
  base::Json Step(Run& r, base::Json msg, std::chrono::seconds limit, std::string* why = nullptr);

  bool HostHas(const std::string& id);

  bool WaitHostGone(const std::string& id, std::chrono::seconds limit);

  std::string Steps(Run& r, End end, Outcome* out);

  const Options& o_;
  HostProc& host_;
  std::shared_ptr<service::Service> svc_;
  bench::Viewer& viewer_;
  std::unique_ptr<Hub> hub_;
  const std::string hostID_, file_;
  std::mutex clipMu_;
};

}  // namespace soak
