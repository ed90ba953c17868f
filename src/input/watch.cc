// Registrations and the poll that turns the platform's local-event counter into calls.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "input/native.h"

namespace input {

namespace {

struct Watch {
  std::mutex mu;
  bool running = false;
  uint64_t next = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
};

Watch& watch() {
  static Watch* w = new Watch();  // lives for the process, like the poll thread
  return *w;
}

// Local activity is sampled, not forwarded: any number of local events within one 100 ms tick
// becomes one call per registration.
// `last` is the count when the watch started: reading it on the new thread instead would swallow
// local events that arrive before the thread first runs.
void pollLocal(uint64_t last) {
  Watch& w = watch();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t n = detail::LocalCount();
    if (n == last) continue;
    last = n;
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lk(w.mu);
      for (const auto& [id, fn] : w.callbacks) fns.push_back(fn);
    }
    for (const auto& fn : fns) fn();
  }
}

}  // namespace

base::Result<CancelWatch> WatchLocal(std::function<void()> fn) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lk(w.mu);
  if (!w.running) {
    if (!detail::StartLocalHook()) {
      return base::Error::New(
          "input: can't watch the local mouse (Accessibility permission missing?)");
    }
    w.running = true;
    std::thread(pollLocal, detail::LocalCount()).detach();
  }
  const uint64_t id = ++w.next;
  w.callbacks[id] = std::move(fn);
  return CancelWatch([id] {
    Watch& w = watch();
    std::lock_guard<std::mutex> lk(w.mu);
    w.callbacks.erase(id);
  });
}

}  // namespace input
