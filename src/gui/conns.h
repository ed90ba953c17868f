// The control server's connections: one I/O thread accepts them and reads each request's head
// and (small) body asynchronously under a deadline; a small pool of worker threads runs the
// handler on complete requests. A connection that is only waiting for a request holds no
// thread, the number of open connections is capped (the longest-waiting one gives way to a
// new one), and running out of descriptors only pauses accepting.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"

namespace gui {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using BodyReader = std::function<base::Result<size_t>(std::span<char>)>;

// One open connection. Close, eviction and the I/O watchdogs shut its socket down from other
// threads; the flag keeps them off a descriptor that was already closed.
struct Conn {
  explicit Conn(boost::asio::ip::tcp::socket s) : sock(std::move(s)), fd(sock.native_handle()) {}
  boost::asio::ip::tcp::socket sock;
  boost::beast::flat_buffer buf;
  std::mutex mu;
  int fd;
  bool open = true;
  void Kill() {
    std::lock_guard l(mu);
    if (open) ::shutdown(fd, SHUT_RDWR);
  }
};

// Shuts the connection down unless the guarded I/O finishes within d.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<Conn> c, base::Clock::duration d)
      : t_(base::AfterFunc(d, [c] { c->Kill(); })) {}
  ~Watchdog() { t_.Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  base::Timer t_;
};

class Connections {
 public:
  struct Limits {
    size_t maxConns = 128;   // open connections
    size_t maxWorkers = 48;  // requests handled at once (event streams and WebSockets hold one)
    size_t maxBody = 16384;  // bodies read ahead; a longer one reaches the handler as too large
    // Every request's head and read-ahead body must arrive within this time, counted from
    // when the connection starts waiting for it.
    base::Clock::duration requestTimeout = std::chrono::seconds(10);
  };
  // Runs on a worker for one complete request; `upload` is set for a request whose body is
  // streamed (see Streams) and reads it. Returns whether the connection may carry another.
  using Handler = std::function<bool(const std::shared_ptr<Conn>& c, Request& req, bool tooLarge,
                                     BodyReader* upload)>;
  // Whether the body of a request with this head is streamed to the handler instead of being
  // read ahead.
  using Streams = std::function<bool(const boost::beast::http::request_header<>& head)>;

  Connections(base::LoggerPtr log, Handler handler, Streams streams);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Listens on the loopback address with a port chosen by the system; returns the port.
  base::Result<unsigned short> Listen();
  // Serves on the calling thread until Close. Returns at once after Close.
  void Serve();
  // Drops every connection at once and waits for the workers, the threads of Spawn and
  // Serve to end. Must not run on one of those threads.
  void Close();
  // Runs fn on a thread of its own that Close waits for. Fails (fn does not run) after Close
  // or when no thread can be started.
  base::Error Spawn(std::function<void()> fn);

  // Replaceable before Serve (tests shorten the deadlines).
  Limits limits;

 private:
  struct Job {
    std::shared_ptr<Conn> conn;
    std::function<void()> run;
  };
  struct Impl;
  void Dispatch(Job job);
  void Work();
  void Finish(const std::shared_ptr<Conn>& c);
  void Next(const std::shared_ptr<Conn>& c, bool more);
  bool DropLongestWaitingLocked();
  void Waiting(const std::shared_ptr<Conn>& c, bool waiting);
  void ReadNext(std::shared_ptr<Conn> c);

  base::LoggerPtr log_;
  Handler handler_;
  Streams streams_;
  std::unique_ptr<Impl> impl_;

  std::mutex mu_;                   // guards everything below
  std::condition_variable cv_;      // running_ or serving_ changed
  std::condition_variable workCv_;  // a job or the close for the workers
  bool closed_ = false;
  bool serving_ = false;
  std::map<Conn*, std::shared_ptr<Conn>> conns_;
  // Connections waiting for a request (none of them with a worker), longest-waiting first.
  std::map<uint64_t, Conn*> waiting_;
  std::map<Conn*, uint64_t> waitingSince_;
  std::set<Conn*> dropped_;  // shut down to make room, not yet finished
  uint64_t seq_ = 0;
  std::deque<Job> jobs_;
  size_t workers_ = 0, idleWorkers_ = 0;
  int running_ = 0;  // workers and Spawn threads
};

}  // namespace gui
