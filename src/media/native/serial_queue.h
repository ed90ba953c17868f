// A serial work queue on a thread of its own, with an optional periodic ticker. Everything
// that touches one capture object's encoder and frame state runs here, so that state needs
// no lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace media {

// When the tick after one due at `due` runs, given that it ended at `now`: the next point
// of the grid due + k * interval that is not a whole interval behind. A tick that ends late by
// less than an interval is followed by the next one at once; ticks missed entirely are
// dropped. Either way the cadence keeps its phase, so one slow frame does not push every
// later one back.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::nanoseconds interval);

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();  // Shutdown()
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Runs fn on the queue after the work already queued. Dropped after Shutdown.
  void Post(std::function<void()> fn);
  // Runs fn on the queue and waits for it (inline when called on the queue itself).
  void Sync(const std::function<void()>& fn);
  // Calls fn on the queue at once and then every interval on a fixed grid (NextTick): late
  // ticks are skipped, not bunched up. Replaces any earlier ticker.
  void StartTicker(std::chrono::nanoseconds interval, std::function<void()> fn);
  // After this returns no further tick starts (a tick already running may finish).
  void StopTicker();
  // Runs the queued work, ends the thread and joins it. Idempotent.
  void Shutdown();
  bool OnQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run();

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> tick_;
  std::chrono::nanoseconds interval_{0};
  std::chrono::steady_clock::time_point next_;
  uint64_t tickGen_ = 0;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace media
