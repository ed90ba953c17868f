// Waiting on several things at once. Events, contexts and queues are Waitables; a thread
// can block until the first of several becomes ready (WaitAny), the way the code elsewhere
// waits "for the first of" a stop request, a message and a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

class Waker {
 public:
  void Fire();
  // Waits until fired or the deadline; returns whether it was fired. Resets the flag.
  bool Wait(Deadline deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Whether a wait on this would return at once.
  virtual bool Ready() const = 0;

  void Subscribe(const std::shared_ptr<Waker>& w) const;
  void Unsubscribe(const std::shared_ptr<Waker>& w) const;

 protected:
  // Wakes every waiter; call after the state change, without holding the object's lock.
  void WakeAll() const;

 private:
  mutable std::mutex wmu_;
  mutable std::vector<std::shared_ptr<Waker>> wakers_;
};

// Blocks until one of `srcs` is ready; returns its index (the lowest ready one), or -1 when
// the deadline passed first. Null entries are skipped (never ready).
int WaitAny(std::span<const Waitable* const> srcs, Deadline deadline = std::nullopt);
inline int WaitAny(std::initializer_list<const Waitable*> srcs, Deadline deadline = std::nullopt) {
  return WaitAny(std::span<const Waitable* const>(srcs.begin(), srcs.size()), deadline);
}
inline Deadline After(Clock::duration d) { return Clock::now() + d; }

// A signal that is set once and stays set (a closed channel).
class Event final : public Waitable {
 public:
  // Sets the event; returns true only for the call that set it.
  bool Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  bool Ready() const override { return IsSet(); }
  // Waits until set or the deadline; returns whether it is set.
  bool Wait(Deadline deadline = std::nullopt) const;

 private:
  std::atomic<bool> set_{false};
};

// Runs a function at most once; later calls return false without running it.
class Once {
 public:
  template <class F>
  bool Do(F&& f) {
    bool ran = false;
    std::call_once(flag_, [&] {
      ran = true;
      f();
    });
    return ran;
  }

 private:
  std::once_flag flag_;
};

// A one-shot timer on the process's timer thread.
class Timer {
 public:
  Timer() = default;
  // Stops the timer; true if it had not fired yet (the function will not run).
  bool Stop();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend Timer AfterFunc(Clock::duration d, std::function<void()> fn);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs fn on the timer thread after d. fn must be short and must not block.
Timer AfterFunc(Clock::duration d, std::function<void()> fn);

}  // namespace base
