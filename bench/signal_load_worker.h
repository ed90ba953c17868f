// signal_load's client processes: each signs its share of the devices in over raw
// WebSockets (epoll, no thread per device) and bounces signals between pairs of them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace signal_load {

using Clock = std::chrono::steady_clock;

struct Opts {
  std::string server;
  int devices = 10000;
  int pairs = 100;
  int seconds = 10;
  int procs = 4;
  int inflight = 100;  // sign-ins under way at once, per process
  int perAddress = 25;
  int threads = 0;      // 0: the server's default
  int warmup = 200;     // devices of the crowd that comes and goes before idle is read
  bool shared = false;  // two instances on a Redis of the bench's own, then one alone
  // The server as deployed: no flags but its address (no caps lifted), and the pairs keep
  // to its default message rate.
  bool deployed = false;
  int paceMs = 0;  // a caller's signals at least this far apart (0: one after the other)
  std::string redisServer = "/usr/bin/redis-server";
  std::vector<std::string> extra;
};

inline double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Pct(std::vector<double> v, double p);
std::string SourceAddress(int device, int perAddress);

// Runs one client process's devices [first, first + count) against the servers at `ports`
// (127.0.0.1), reporting to the parent through toParent and waiting for its go through
// fromParent. With one port, o.pairs pairs bounce signals; with two (shared mode), o.pairs
// pairs on the first server and o.pairs more whose caller is on the first and callee on the
// second, the rest of the devices spread over both. Lines reported: "signin OK FAILED SECS
// LATENCIES...", then "relay N SECS RTTS..." (and, with two ports, "relayx N SECS RTTS..."
// for the pairs across), then "left". LOST in "relay N SECS LOST RTTS..." counts the pairs
// that had no session, or lost it, and the devices the server dropped meanwhile.
int RunWorker(const Opts& o, const std::vector<int>& ports, int first, int count, int toParent,
              int fromParent);

}  // namespace signal_load
