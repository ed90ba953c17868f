// The signaling server's logic with no I/O of its own: sign-in, device IDs, connect requests,
// answers, the relaying of signals, the fair-use limits and the expiry of requests and idle
// sessions. Each connection's messages come in through the handler that Accept returns and
// go out through its net::Link; timers come from a net::Timers. The network core (net.h)
// provides both in the server; tests and the fuzzer drive the same code with their own.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "server/net.h"
#include "server/server.h"

namespace server {

class Directory;
class Metrics;

class Core {
 public:
  struct Impl;
  // `timers` must outlive the core. What it counts goes to `metrics` (none: to its own).
  static base::Result<std::unique_ptr<Core>> Open(Config cfg, net::Timers* timers,
                                                  std::shared_ptr<Metrics> metrics = nullptr);
  explicit Core(std::shared_ptr<Impl> impl);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A new WebSocket: the handler for its messages, or null when the core is closing.
  std::shared_ptr<net::Handler> Accept(const net::LinkPtr& link);
  // A plain HTTP request (the health probe, update packages).
  net::HttpReply Http(const std::string& method, const std::string& path);
  // Reads the update manifest again when it changed (always when force is set) and offers
  // a newer version to the devices online.
  void LoadManifest(bool force);
  // Forgets limiter entries that are back to full and gives spare table capacity back.
  // Runs by itself on a timer; callable at any time.
  void Sweep();
  // Sweep, moving what the tables keep into memory of the calling thread, and gives back
  // what the device registry caches. For when most connections have gone.
  void Shrink();

  // Where devices are: the local registry, or Redis in shared mode. Also what tells whether
  // Redis answers and how fast (Reachable, LastRttMs, MedianRttMs).
  const Directory& directory() const;

  struct Counts {
    size_t online = 0;   // devices signed in
    size_t pending = 0;  // connect requests not answered yet
    size_t active = 0;   // open sessions
  };
  Counts Count();

  // Refuses new connections and stops every timer; Clear drops what is left once the
  // connections are gone.
  void Close();
  void Clear();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace server
