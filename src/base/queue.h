// A bounded FIFO queue that producers fill without waiting: TryPush refuses when full, so a
// network reader never stalls on a slow consumer. Consumers can block (with a context) or
// use the queue in WaitAny.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/sync.h"

namespace base {

template <class T>
class Queue final : public Waitable {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}

  // Adds v unless the queue is full or closed; never waits.
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    WakeAll();
    return true;
  }

  // Replaces the queued content with v when full (a one-slot "latest value" queue).
  bool PushReplace(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return false;
      if (cap_ == 0) return false;
      if (items_.size() >= cap_) items_.pop_front();
      items_.push_back(std::move(v));
    }
    WakeAll();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits for an item; nullopt when ctx is done first, or the queue is closed and drained.
  std::optional<T> Pop(const Context& ctx, Deadline deadline = std::nullopt) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          return v;
        }
        if (closed_) return std::nullopt;
      }
      if (ctx.Cancelled()) return std::nullopt;
      const Waitable* w[] = {this, &ctx.Done()};
      if (WaitAny(w, deadline) < 0) return std::nullopt;
    }
  }
  std::optional<T> Pop() { return Pop(Context::Background()); }

  // After Close, pushes are refused; queued items can still be popped.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    WakeAll();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

  bool Ready() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return !items_.empty() || closed_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace base
