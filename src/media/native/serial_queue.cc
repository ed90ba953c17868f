/*
 * Runs closures one at a time on a thread that the constructor starts. The public calls change the
 * shared state under mu_ and Run consumes it, releasing the lock while a closure runs so that the
 * closure may call back in. Queued tasks go before ticks, and tasks queued before Shutdown still
 * run before the thread ends.
 */
#include "media/native/serial_queue.h"

#include <pthread.h>

#include <future>

namespace media {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::nanoseconds interval) {
  auto next = due + interval;
  // Whole missed intervals are skipped by integer division: with due 0, interval 10 and now 35,
  // next is 10, 25 / 10 gives 2, and the result is 30.
  if (interval.count() > 0 && now - next >= interval) next += ((now - next) / interval) * interval;
  return next;
}

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { Run(); });
}

SerialQueue::~SerialQueue() {
  Shutdown();
}

void SerialQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (quit_) return;
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void SerialQueue::Sync(const std::function<void()>& fn) {
  if (OnQueue()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  bool queued = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!quit_) {
      // Capturing locals by reference holds because Sync stays in fut.wait() until set_value has
      // been called.
      tasks_.push_back([&] {
        fn();
        done.set_value();
      });
      queued = true;
    }
  }
  if (!queued) {
    // The thread has ended; nothing else touches the state any more.
    fn();
    return;
  }
  cv_.notify_one();
  fut.wait();
}

void SerialQueue::StartTicker(std::chrono::nanoseconds interval, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    tick_ = std::move(fn);
    interval_ = interval;
    next_ = std::chrono::steady_clock::now();
    tickGen_++;
  }
  cv_.notify_one();
}

void SerialQueue::StopTicker() {
  std::lock_guard<std::mutex> lk(mu_);
  tick_ = nullptr;
  tickGen_++;
}

void SerialQueue::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (quit_ && !thread_.joinable()) return;
    quit_ = true;
    tick_ = nullptr;
  }
  cv_.notify_one();
  if (!thread_.joinable()) return;
  if (OnQueue()) {
    // Asked to end from its own work: let the thread finish on its own.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::Run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
      continue;
    }
    if (quit_) return;
    if (tick_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        // Copied, as StopTicker or StartTicker may replace tick_ while the lock is released.
        auto fn = tick_;
        uint64_t gen = tickGen_;
        lk.unlock();
        fn();
        lk.lock();
        // A changed generation means the ticker was stopped or replaced during the tick; leaving
        // next_ alone then lets a new ticker start at once.
        if (gen == tickGen_) next_ = NextTick(next_, std::chrono::steady_clock::now(), interval_);
        continue;
      }
      cv_.wait_until(lk, next_);
    } else {
      cv_.wait(lk);
    }
  }
}

}  // namespace media
