#include "base/context.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace base {

struct Context::State final : public Waitable {
  std::mutex mu;
  std::atomic<bool> done{false};
  Error err;
  Deadline deadline;
  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
  Timer timer;

  bool Ready() const override { return done.load(std::memory_order_acquire); }

  void Cancel(Error cause) {
    std::vector<std::weak_ptr<State>> kids;
    Timer t;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done.load()) return;
      err = std::move(cause);
      done.store(true, std::memory_order_release);
      kids.swap(children);
      t = timer;
    }
    t.Stop();
    WakeAll();
    for (auto& k : kids)
      if (auto c = k.lock()) c->Cancel(err);
    if (auto p = parent.lock()) p->Forget(this);
  }

  void Forget(const State* child) {
    std::lock_guard<std::mutex> lk(mu);
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [&](const std::weak_ptr<State>& w) {
                                    auto s = w.lock();
                                    return !s || s.get() == child;
                                  }),
                   children.end());
  }
};

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

Context Context::Background() {
  static const auto s = std::make_shared<State>();
  return Context(s);
}

const Waitable& Context::Done() const { return *s_; }

Error Context::Err() const {
  if (!s_->Ready()) return {};
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

Deadline Context::GetDeadline() const { return s_->deadline; }

bool Context::WaitDone(Deadline d) const {
  const Waitable* w[] = {s_.get()};
  return WaitAny(w, d) == 0;
}

bool Context::Sleep(Clock::duration d) const { return !WaitDone(Clock::now() + d); }

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent, Deadline deadline) {
  auto s = std::make_shared<Context::State>();
  auto& p = parent.state();
  s->deadline = p->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  s->parent = p;
  bool parentDone;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    parentDone = p->done.load();
    if (!parentDone) {
      // Drop links to children that are gone so long-lived parents do not grow.
      if (p->children.size() >= 64) {
        p->children.erase(std::remove_if(p->children.begin(), p->children.end(),
                                         [](const std::weak_ptr<Context::State>& w) { return w.expired(); }),
                          p->children.end());
      }
      p->children.push_back(s);
    }
  }
  if (parentDone) {
    s->Cancel(parent.Err());
    return s;
  }
  if (s->deadline) {
    auto now = Clock::now();
    if (*s->deadline <= now) {
      s->Cancel(ErrDeadlineExceeded());
    } else {
      std::weak_ptr<Context::State> ws = s;
      Timer t = AfterFunc(*s->deadline - now, [ws] {
        if (auto c = ws.lock()) c->Cancel(ErrDeadlineExceeded());
      });
      std::lock_guard<std::mutex> lk(s->mu);
      if (!s->done.load()) s->timer = t;
    }
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  std::weak_ptr<Context::State> ws = s;
  return {Context(s), [ws] {
            if (auto c = ws.lock()) c->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  std::weak_ptr<Context::State> ws = s;
  return {Context(s), [ws](Error cause) {
            if (auto c = ws.lock()) c->Cancel(cause ? cause : ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point d) {
  auto s = NewChild(parent, d);
  std::weak_ptr<Context::State> ws = s;
  return {Context(s), [ws] {
            if (auto c = ws.lock()) c->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace base
