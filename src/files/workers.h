// A group of short-lived worker threads owned by one object: started one per request and
// all joined when the owner closes.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace files {

class Workers {
 public:
  ~Workers() { Wait(); }

  // Runs fn on a new thread. Finished threads are reaped on the way.
  void Go(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->t.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  // Joins every thread. A worker that ends up here (its callback closed the owner) is
  // detached instead of joining itself.
  void Wait() {
    std::list<Entry> ts;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ts.swap(threads_);
    }
    for (auto& e : ts) {
      if (e.t.get_id() == std::this_thread::get_id()) {
        e.t.detach();
      } else if (e.t.joinable()) {
        e.t.join();
      }
    }
  }

 private:
  struct Entry {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;
};

}  // namespace files
