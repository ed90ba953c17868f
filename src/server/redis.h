// A Redis client for the signaling server's shared mode, over hiredis's asynchronous API.
//
// Threads: the client owns one io_context and one thread that runs it; hiredis's sockets
// are watched there (our adapter puts hiredis's addRead/delRead/addWrite/delWrite hooks on
// an asio stream_descriptor), so Redis I/O never runs on, or blocks, the server's event
// loops, and the loops' generations (loops.h) come and go without it. Commands may be
// issued from any thread; every reply, every published message and every timer callback
// runs on the client's thread, one at a time and in the order Redis sent them. Callbacks
// must not block.
//
// Two connections: one for commands and one that only subscribes. Each is dialled again
// with back-off (100 ms doubling to 3 s) when it fails or closes; the command connection is
// probed with PING every second and dropped when a probe is unanswered for 2 s, which also
// bounds every other reply: a command that has no reply when its connection goes gets the
// reply kNone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace server::redis {

// redis://[user:pass@]host:port[/db]
struct Url {
  std::string host;
  int port = 6379;
  std::string user, pass;
  int db = 0;
  static base::Result<Url> Parse(const std::string& text);
};

struct Reply {
  enum Type { kNone, kNil, kString, kStatus, kInteger, kArray, kError } type = kNone;
  long long integer = 0;
  std::string str;  // kString, kStatus, kError
  std::vector<Reply> elems;
  // A reply that is not an error and came at all.
  bool Ok() const { return type != kNone && type != kError; }
};

class Client {
 public:
  struct Options {
    Url url;
    // The channels the subscriber connection listens to, and what it hears.
    std::vector<std::string> channels;
    std::function<void(const std::string& channel, std::string message)> onMessage;
    // Sent first on every new command connection (after AUTH and SELECT), before any
    // command: SCRIPT LOAD, for instance.
    std::vector<std::vector<std::string>> prelude;
    // Both connections are up (again).
    std::function<void()> onUp;
    base::LoggerPtr log;
  };
  static std::unique_ptr<Client> Start(Options opt);
  ~Client();  // Stop
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a command; done (if set) gets its reply, kNone when there is no connection.
  void Command(std::vector<std::string> args, std::function<void(Reply)> done = {});
  // Runs fn on the client's thread every `every`, first after `every`.
  void Every(std::chrono::milliseconds every, std::function<void()> fn);
  // Runs fn on the client's thread.
  void Post(std::function<void()> fn);
  // Both connections are up and the last probe was answered in time.
  bool Up() const;
  // Round trip of the last probe, and the median of the last 15 (ms); negative before any.
  double LastRttMs() const;
  double MedianRttMs() const;
  // Closes both connections and ends the thread; pending commands get kNone.
  void Stop();

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace server::redis
