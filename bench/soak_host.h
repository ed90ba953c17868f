// The soak benchmark's host: the real service in a process of its own (soak_bench again,
// with --host), what it answers, and this side's handle on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_util.h"

namespace soak {

inline const std::string kPassword = "soak test horse battery";

// soak_bench --host <dir> <server> <iterations>: the host service until stdin closes or
// says "quit". Answers "status", "gst", "mem" and "trim" (malloc_trim(0), then "mem") with
// one JSON line each.
int HostMain(int argc, char** argv);

// The host process, spoken to over its stdin and stdout.
class HostProc {
 public:
  ~HostProc() { Stop(); }

  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv);

  // The next line of `type`, or null at the deadline.
  base::Json Next(const std::string& type, std::chrono::seconds timeout);

  // Sends a command and waits for its answer (one at a time).
  base::Json Ask(const std::string& cmd);

  pid_t Pid() const { return child_.Pid(); }

  void Stop();

 private:
  std::mutex mu_;  // one question at a time
  e2e::LineChild child_;
};

struct Proc {
  long rssKB = 0;
  int threads = 0, fds = 0;
};

// VmRSS, threads and open descriptors of a process.
Proc ReadProc(pid_t pid);
// What the process's threads are called and what its descriptors are, counted: the shape
// of anything that stayed behind.
std::string ProcShape(pid_t pid);

}  // namespace soak
