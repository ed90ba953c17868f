/*
 * Lets a thread block until one of several objects is ready, and runs delayed functions on one
 * background thread. A waiter subscribes a Waker to its sources, checks them, then sleeps; a
 * source changes its state first and then calls WakeAll. Being woken is just a reason to look
 * again, since Ready decides the result. Timers work apart from this: a Timer is an id into
 * TimerThread's maps.
 */
#include "base/sync.h"

#include <algorithm>
#include <map>
#include <thread>

namespace base {

void Waker::Fire() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

// fired_ stays set until a Wait takes it, so a Fire that comes before the wait is not lost.
// Several fires before one Wait count as one.
bool Waker::Wait(Deadline deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  if (deadline) {
    cv_.wait_until(lk, *deadline, [&] { return fired_; });
  } else {
    cv_.wait(lk, [&] { return fired_; });
  }
  bool f = fired_;
  fired_ = false;
  return f;
}

void Waitable::Subscribe(const std::shared_ptr<Waker>& w) const {
  std::lock_guard<std::mutex> lk(wmu_);
  wakers_.push_back(w);
}

void Waitable::Unsubscribe(const std::shared_ptr<Waker>& w) const {
  std::lock_guard<std::mutex> lk(wmu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

void Waitable::WakeAll() const {
  std::vector<std::shared_ptr<Waker>> ws;
  {
    std::lock_guard<std::mutex> lk(wmu_);
    // Firing from a copy keeps wmu_ free during the calls, and the shared pointers keep a Waker
    // alive even if its WaitAny returns meanwhile.
    ws = wakers_;
  }
  for (auto& w : ws) w->Fire();
}

int WaitAny(std::span<const Waitable* const> srcs, Deadline deadline) {
  for (size_t i = 0; i < srcs.size(); ++i) {
    if (srcs[i] && srcs[i]->Ready()) return static_cast<int>(i);
  }
  auto w = std::make_shared<Waker>();
  for (auto* s : srcs)
    if (s) s->Subscribe(w);
  int result = -1;
  // The first pass repeats the check made above: a source that became ready before Subscribe had
  // no Waker of ours to fire. Readiness is tested before the deadline, so a ready source wins even
  // when time is up.
  for (;;) {
    for (size_t i = 0; i < srcs.size(); ++i) {
      if (srcs[i] && srcs[i]->Ready()) {
        result = static_cast<int>(i);
        break;
      }
    }
    if (result >= 0) break;
    if (deadline && Clock::now() >= *deadline) break;
    w->Wait(deadline);
  }
  for (auto* s : srcs)
    if (s) s->Unsubscribe(w);
  return result;
}

bool Event::Set() {
  bool expected = false;
  if (!set_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  WakeAll();
  return true;
}

bool Event::Wait(Deadline deadline) const {
  const Waitable* s[] = {this};
  return WaitAny(s, deadline) == 0;
}

namespace {

// One thread runs every timer of the process in deadline order.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // lives for the whole process
    return *t;
  }

  uint64_t Add(Clock::duration d, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    // Ids start at 1, which leaves 0 for an empty Timer.
    uint64_t id = ++next_;
    auto at = Clock::now() + d;
    byTime_.emplace(std::make_pair(at, id), std::move(fn));
    when_[id] = at;
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The thread may be asleep until a later timer is due and must look at the front again.
    cv_.notify_all();
    return id;
  }

  // Returns false once Loop has taken the entry, even while its function is still running; it does
  // not wait for that.
  bool Remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return false;
    byTime_.erase(std::make_pair(it->second, id));
    when_.erase(it);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: the wait drops the lock, and a Stop may erase the entry meanwhile.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto fn = std::move(first->second);
      // The entry leaves both maps before the lock is dropped, so a Remove from here on reports
      // false. fn runs unlocked because it may call AfterFunc or Stop, which take mu_.
      when_.erase(first->first.second);
      byTime_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // The id in the key keeps timers due at the same instant apart, in the order they were added.
  // when_ gives Remove the time it needs to rebuild this key, so both maps must change together
  // under mu_.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> byTime_;
  std::map<uint64_t, Clock::time_point> when_;
  uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

Timer AfterFunc(Clock::duration d, std::function<void()> fn) {
  return Timer(TimerThread::Get().Add(d, std::move(fn)));
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  return TimerThread::Get().Remove(id_);
}

}  // namespace base
