// Generations of the network core's event loop (private to net.cc and its tests).
//
// What an event loop keeps for itself it keeps until it is destroyed: a reactor state for
// every socket there ever was at once (in a pool that never shrinks), a timer queue as long
// as the most timers there were, the strands' mutexes, and in the threads that run it the
// allocator's per-thread caches of freed memory, which only a thread's exit empties. After a
// crowd of 10 000 devices has gone, that is some 4 MB that no trim can give back. So the
// loop is replaced once a crowd has gone: the network core starts a new generation that
// takes the new connections and the new timers, the old one keeps serving what it still has,
// and when nothing refers to it any more (the last of its connections and timers is gone)
// its threads end and it is destroyed, off its own threads. At most two generations run at
// once, each with the configured number of threads.
#pragma once

#include <utility>  // before asio: its coroutine header needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace server::net {

// One generation: an event loop, its threads and, while it is the current one, the
// listening socket. Whoever uses it (a connection, a timer, a queued task) holds a LoopPtr;
// the object lives as long as one of them does.
struct Loop {
  explicit Loop(int threads);
  ~Loop();  // never on one of its own threads (Loops sees to that)
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  const int nthreads;
  uint64_t generation = 0;

  // Kept by the network core under its own mutex: reactor states known to wait in this
  // loop's pool (see Listener::Impl::Reserve).
  size_t reserved = 0;
  bool reserving = false;
  size_t conns = 0;  // accepted here and not gone yet

  // Lets the threads leave run() once the loop has no work left, within grace at most, then
  // stops the loop; joins them.
  void Join(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};
using LoopPtr = std::shared_ptr<Loop>;

class Loops {
 public:
  // threads: for each generation. onRetired runs on the keeper thread after a generation has
  // been destroyed (its memory is free then, but not yet given back to the system).
  Loops(int threads, std::function<void()> onRetired);
  ~Loops();  // Close
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // A new generation, its threads running. Not current until the caller makes it so.
  LoopPtr Start();
  // Generations alive (current, draining, and retired but not yet destroyed).
  size_t Alive();
  // A thread of its own besides the generations' for short tasks that must not run on them
  // (destroying a generation) or that should make their allocations away from them.
  boost::asio::io_context& keeper();
  // Ends every generation's threads (their pending work is given grace first) and the
  // keeper; generations still referred to are destroyed when the last reference goes.
  void Close(std::chrono::milliseconds grace);

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace server::net
