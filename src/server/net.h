// The signaling server's network core: one io_context run by a small fixed pool of threads,
// one coroutine pair (reader, writer) per WebSocket on a strand of its own, and the timers on
// the same context. No thread per connection; a connection costs its socket, its buffers and
// what is queued for it.
//
// Limits are applied as early as they can be: the caps on connections (in total and per
// address) when the socket is accepted, before anything is read; a deadline for the HTTP
// request headers; a bound on the bytes queued for each connection and for all of them
// together (a reader that cannot keep up is disconnected; nobody waits for it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace server::net {

struct Options {
  std::string listen;  // "host:port"
  int threads = 1;
  size_t maxConns = 4096;
  size_t maxConnsPerAddress = 32;  // by sig::AddressKey
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds pingInterval{25000};
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxMessage = 65536;
  size_t queueMessages = 256;
  size_t queueBytes = 1 << 20;
  size_t queueBytesTotal = 256u << 20;
  std::string certPEM, keyPEM;  // TLS when both are set
  // A second address for plain HTTP only (what an operator reads: Hooks::admin), never TLS
  // and never a WebSocket; empty: none. Its connections are served by a thread of its own,
  // apart from the devices' (a crowd that keeps the serving threads busy does not hold the
  // operator's view up), at most adminConns at once.
  std::string adminListen;
  size_t adminConns = 8;
  base::LoggerPtr logger;
};

class Link;
using LinkPtr = std::shared_ptr<Link>;

// A timer started by Timers::After. Stop may come from any thread; a function that has
// already begun to run is not waited for, so what it touches must tolerate a late call.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Stop() = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn once after d, unless stopped first.
  virtual TimerPtr After(std::chrono::milliseconds d, std::function<void()> fn) = 0;
};

// A WebSocket connection. Its calls may come from any thread.
class Link {
 public:
  virtual ~Link() = default;
  // Queues a text message. A link whose queue would pass its bounds is closed instead.
  virtual void Send(std::string text) = 0;
  // Closes at once; what is queued is dropped.
  virtual void Close() = 0;
  // Sends what is queued, then closes.
  virtual void CloseAfterSend() = 0;
  // The link closes unless a message or a pong arrives within d from now; every message and
  // pong renews it.
  virtual void SetIdle(std::chrono::milliseconds d) = 0;
  virtual const std::string& IP() const = 0;
  // What per-address limits count: the IPv4 address, or the /64 prefix of an IPv6 address.
  virtual const std::string& Key() const = 0;
};

// What the server does with a link. Called on the link's strand, one call at a time per
// link; must not block.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnMessage(std::string text) = 0;
  // The link has closed; no more calls follow.
  virtual void OnClose() = 0;
};

struct HttpReply {
  int status = 404;
  std::string body = "404 page not found\n";
  std::string file;  // when set: sent from disk instead of body
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides the usual ones
};

// What the web page's hook learns of a request.
struct PageRequest {
  std::string method;
  std::string path;         // without the query
  std::string host;         // the Host header as the browser sent it
  std::string ifNoneMatch;  // the If-None-Match header
  bool tls = false;         // the listener serves TLS
};

struct Hooks {
  // Asked first for every GET or HEAD request that is not a WebSocket to /ws: the web page's
  // reply, or nothing to pass the request on to http. Runs on a pool thread; must not block.
  std::function<std::optional<HttpReply>(const PageRequest&)> page;
  // A request that is not a WebSocket to /ws. Runs on a pool thread; must not block long.
  std::function<HttpReply(const std::string& method, const std::string& path)> http;
  // A new WebSocket link; the handler that takes its messages.
  std::function<std::shared_ptr<Handler>(const LinkPtr&)> open;
  // Most connections have gone: drop what only served them (entries that expired, spare
  // table capacity, caches). Runs on a pool thread just before free memory goes back to the
  // system; must not block long. Timers made from then on run on a new generation of the
  // event loop, and the old one is destroyed once nothing refers to it: a long-lived timer
  // should be made again here.
  std::function<void()> shrink;
  // A GET or HEAD request on Options::adminListen (others get 405). Runs on the admin
  // address's thread; must not block long. Listener::Close returns only once the calls under way
  // have, and none follows.
  std::function<HttpReply(const std::string& method, const std::string& path)> admin;
};

// What the network core has done since it started.
struct Stats {
  uint64_t accepted = 0;           // connections taken
  uint64_t refusedFull = 0;        // closed at once: Options::maxConns reached
  uint64_t refusedPerAddress = 0;  // closed at once: Options::maxConnsPerAddress reached
  uint64_t dropped = 0;            // closed for passing the bounds of what is queued for them
  size_t open = 0;                 // connections now
  size_t queuedBytes = 0;          // bytes queued to be sent, on all of them
};

class Listener {
 public:
  struct Impl;
  // Binds and starts the threads; connections are taken once Accept is called, so that what
  // serves them can first be set up with the listener's timers.
  static base::Result<std::unique_ptr<Listener>> Start(Options opt, Hooks hooks);
  explicit Listener(std::shared_ptr<Impl> impl);
  // Closes.
  ~Listener();

  void Accept();
  // Timers on the listener's own event loop (no thread of their own). They stop with Close.
  Timers& timers();
  std::string Addr() const;
  int Port() const;
  // Options::adminListen as listened on, its port filled in; "" and 0 without one.
  std::string AdminAddr() const;
  int AdminPort() const;
  Stats stats() const;
  // Generations of the event loop alive: 1, or 2 while the one that served a crowd that has
  // mostly gone still has connections or timers (see Hooks::shrink).
  size_t Generations() const;
  // Stops accepting, closes every connection and stops the threads.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace server::net
