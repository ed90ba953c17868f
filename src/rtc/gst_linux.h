// What the GStreamer-based parts of the connection share: the per-connection dispatch thread
// that runs callbacks in order, and small GLib helpers.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"

namespace rtc {

inline constexpr size_t kDispatchCapacity = 4096;
// How long a request to the stack may go unanswered.
inline constexpr auto kPromiseTimeout = std::chrono::seconds(10);

inline std::string FromGError(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  return m;
}

// ---------------------------------------------------------------- process-wide start-up

// Starts the one-off work of the first connection (GStreamer's initialisation, the DTLS
// certificate) on a thread of its own; WaitPrepared waits for it to finish.
void StartPrepare();
void WaitPrepared();

// The bin's direct child made by the named factory (a new reference), or null.
GstElement* FindChild(GstElement* bin, const char* factory);

// ---------------------------------------------------------------- dispatch thread

// Runs the connection's callbacks in order on a thread of its own.
class Dispatcher {
 public:
  explicit Dispatcher(base::LoggerPtr log, size_t capacity = kDispatchCapacity)
      : log_(std::move(log)), q_(capacity) {}

  // Runs on the dispatch thread once the queue overflowed and what it held was handled.
  // Set before Start.
  void OnOverflow(std::function<void()> fn) { on_overflow_ = std::move(fn); }

  void Start(std::shared_ptr<Dispatcher> self) {
    thread_ = std::thread([self] { self->Run(); });
  }

  // Never waits. Events must not be lost silently (a dropped key release leaves a key held,
  // a dropped close leaves a channel open), and the threads that post them must not block:
  // a full queue refuses this and every later task, the tasks already queued still run in
  // order, and then the overflow handler ends the connection.
  void Post(std::function<void()> fn) {
    if (stopped_.load()) return;
    if (q_.TryPush(std::move(fn))) return;
    if (!q_.Closed() && !overflowed_.exchange(true)) {
      log_->Warn("rtc: events arrive faster than they are handled; ending the connection");
      q_.Close();
    }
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
      if (stopped_.load()) return;
      (*fn)();
    }
    if (overflowed_.load() && !stopped_.load() && on_overflow_) on_overflow_();
  }

  base::LoggerPtr log_;
  base::Queue<std::function<void()>> q_;
  std::function<void()> on_overflow_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> overflowed_{false};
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

struct GstStructureDeleter {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, GstStructureDeleter>;

// Waits (bounded) for a promise webrtcbin answers on its own thread and checks the reply:
// an "error" field or a missing reply fails. Returns a copy of the reply (may be null).
struct PromiseWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

inline void OnPromiseChanged(GstPromise*, gpointer data) {
  auto w = *static_cast<std::shared_ptr<PromiseWaiter>*>(data);
  {
    std::lock_guard<std::mutex> lk(w->mu);
    w->done = true;
  }
  w->cv.notify_all();
}

inline void FreePromiseWaiter(gpointer data) {
  delete static_cast<std::shared_ptr<PromiseWaiter>*>(data);
}

class Promise {
 public:
  Promise() : waiter_(std::make_shared<PromiseWaiter>()) {
    p_ = gst_promise_new_with_change_func(
        OnPromiseChanged, new std::shared_ptr<PromiseWaiter>(waiter_), FreePromiseWaiter);
  }
  ~Promise() { gst_promise_unref(p_); }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  GstPromise* get() { return p_; }

  base::Result<StructurePtr> Wait(std::string_view what) {
    {
      std::unique_lock<std::mutex> lk(waiter_->mu);
      if (!waiter_->cv.wait_for(lk, kPromiseTimeout, [&] { return waiter_->done; })) {
        lk.unlock();
        gst_promise_interrupt(p_);
        return base::Error::New("rtc: " + std::string(what) + ": no reply from the stack");
      }
    }
    GstPromiseResult r = gst_promise_wait(p_);  // already settled: returns at once
    if (r != GST_PROMISE_RESULT_REPLIED)
      return base::Error::New("rtc: " + std::string(what) + ": request not answered");
    const GstStructure* reply = gst_promise_get_reply(p_);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      std::string m = FromGError(err);
      if (err) g_error_free(err);
      return base::Error::New("rtc: " + std::string(what) + ": " + m);
    }
    return StructurePtr(reply ? gst_structure_copy(reply) : nullptr);
  }

 private:
  std::shared_ptr<PromiseWaiter> waiter_;
  GstPromise* p_;
};

}  // namespace rtc
