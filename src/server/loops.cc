#include "server/loops.h"

#include <algorithm>

namespace server::net {

namespace asio = boost::asio;

Loop::Loop(int n)
    : ioc(std::max(1, n)),
      work(ioc.get_executor()),
      acceptor(asio::make_strand(ioc)),
      nthreads(std::max(1, n)) {
  running_ = nthreads;
  for (int i = 0; i < nthreads; ++i)
    threads.emplace_back([this] {
      ioc.run();
      std::lock_guard<std::mutex> lk(mu_);
      --running_;
      cv_.notify_all();
    });
}

Loop::~Loop() {
  Join(std::chrono::milliseconds(0));
}

void Loop::Join(std::chrono::milliseconds grace) {
  work.reset();
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, grace, [this] { return running_ == 0; });
  }
  ioc.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// What the generations' deleter needs; outlives Loops while a generation is alive.
struct Loops::Shared {
  int threads = 1;
  std::function<void()> onRetired;
  asio::io_context keeper{1};
  asio::executor_work_guard<asio::io_context::executor_type> keeperWork{keeper.get_executor()};
  std::thread keeperThread;

  std::mutex mu;  // guards what follows
  bool closed = false;
  uint64_t made = 0;
  size_t alive = 0;
  std::vector<std::weak_ptr<Loop>> all;  // for Close
  std::vector<Loop*> dead;               // nothing refers to them: to be destroyed

  // The last reference to a generation has gone, on whatever thread. It is destroyed on the
  // keeper thread (never on its own threads, which must be joined), or here once closed.
  static void Release(const std::shared_ptr<Shared>& s, Loop* l) {
    {
      std::lock_guard<std::mutex> lk(s->mu);
      if (!s->closed) {
        s->dead.push_back(l);
        // Not s itself: a task the keeper never ran would keep it alive.
        Shared* raw = s.get();
        asio::post(s->keeper, [raw] { raw->Reap(); });
        return;
      }
    }
    Destroy(s, l);
  }

  static void Destroy(const std::shared_ptr<Shared>& s, Loop* l) {
    delete l;  // joins its threads: their exit hands their caches back to the allocator
    std::lock_guard<std::mutex> lk(s->mu);
    --s->alive;
    std::erase_if(s->all, [](const std::weak_ptr<Loop>& w) { return w.expired(); });
  }

  void Reap() {
    std::vector<Loop*> d;
    {
      std::lock_guard<std::mutex> lk(mu);
      d.swap(dead);
    }
    if (d.empty()) return;
    auto self = selfRef.lock();
    if (!self) return;
    for (Loop* l : d) Destroy(self, l);
    if (onRetired) onRetired();
  }
  std::weak_ptr<Shared> selfRef;
};

Loops::Loops(int threads, std::function<void()> onRetired) : s_(std::make_shared<Shared>()) {
  s_->threads = std::max(1, threads);
  s_->onRetired = std::move(onRetired);
  s_->selfRef = s_;
  Shared* raw = s_.get();
  s_->keeperThread = std::thread([raw] { raw->keeper.run(); });
}

Loops::~Loops() {
  Close(std::chrono::milliseconds(0));
}

LoopPtr Loops::Start() {
  std::shared_ptr<Shared> s = s_;
  auto* l = new Loop(s->threads);
  LoopPtr p(l, [s](Loop* dead) { Shared::Release(s, dead); });
  std::lock_guard<std::mutex> lk(s->mu);
  l->generation = ++s->made;
  ++s->alive;
  s->all.push_back(p);
  return p;
}

size_t Loops::Alive() {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->alive;
}

asio::io_context& Loops::keeper() {
  return s_->keeper;
}

void Loops::Close(std::chrono::milliseconds grace) {
  std::vector<LoopPtr> live;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->closed) return;
    for (auto& w : s_->all)
      if (auto l = w.lock()) live.push_back(std::move(l));
  }
  for (auto& l : live) l->Join(grace);
  // The keeper destroys what was already released; then releases are handled in place.
  s_->keeperWork.reset();
  if (s_->keeperThread.joinable()) s_->keeperThread.join();
  std::vector<Loop*> dead;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->closed = true;
    dead.swap(s_->dead);
  }
  for (Loop* l : dead) Shared::Destroy(s_, l);
  // What the stopped generations still have queued may hold the last reference to one of
  // them (a task that holds a connection that holds its generation): run it, on this
  // thread, so that nothing keeps a generation alive but what others still hold.
  // A task may queue another on a different generation (the listening socket moving to
  // the new one): until a round runs nothing (a bounded number of rounds: a socket still
  // open could keep feeding its reader).
  for (size_t ran = 1, round = 0; ran > 0 && round < 100; ++round) {
    ran = 0;
    for (auto& l : live) {
      l->ioc.restart();
      ran += l->ioc.poll();
    }
  }
  live.clear();
}

}  // namespace server::net
