// What the GStreamer-based parts of the connection share: the per-connection dispatch thread
// that runs callbacks in order, and small GLib helpers.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/queue.h"

namespace rtc {

inline constexpr size_t kDispatchCapacity = 4096;

inline std::string FromGError(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  return m;
}

// ---------------------------------------------------------------- dispatch thread

// Runs the connection's callbacks in order on a thread of its own.
class Dispatcher {
 public:
  explicit Dispatcher(base::LoggerPtr log) : log_(std::move(log)), q_(kDispatchCapacity) {}

  void Start(std::shared_ptr<Dispatcher> self) {
    thread_ = std::thread([self] { self->Run(); });
  }

  // Never waits; a full queue drops the task (logged once per overflow episode).
  void Post(std::function<void()> fn) {
    if (stopped_.load()) return;
    if (q_.TryPush(std::move(fn))) {
      overflowing_.store(false);
      return;
    }
    if (!q_.Closed() && !overflowing_.exchange(true))
      log_->Warn("rtc: event queue full, dropping events");
  }

  // Stops running tasks; waits for the running one unless called from it.
  void Stop() {
    stopped_.store(true);
    q_.Close();
    while (q_.TryPop()) {
    }  // pending tasks may hold the connection's state: release it now
    std::lock_guard<std::mutex> lk(join_mu_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

 private:
  void Run() {
    while (auto fn = q_.Pop()) {
      if (stopped_.load()) break;
      (*fn)();
    }
  }

  base::LoggerPtr log_;
  base::Queue<std::function<void()>> q_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> overflowing_{false};
  std::mutex join_mu_;
  std::thread thread_;
};

// ---------------------------------------------------------------- signal plumbing

// Connects `fn` (a captureless handler taking the user data last) with a heap copy of
// `data` that GLib frees when the handler goes away.
template <class T>
inline gulong Connect(gpointer instance, const char* signal, GCallback fn, T data) {
  return g_signal_connect_data(
      instance, signal, fn, new T(std::move(data)),
      [](gpointer d, GClosure*) { delete static_cast<T*>(d); }, GConnectFlags(0));
}

}  // namespace rtc
