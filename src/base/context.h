// Cancellation contexts: a tree of stop signals with optional deadlines. Cancelling a context
// cancels everything derived from it. Long-lived objects own a context and stop their
// threads through it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/sync.h"

namespace base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  // Never cancelled.
  static Context Background();

  // Ready once the context is cancelled or its deadline passed.
  const Waitable& Done() const;
  bool Cancelled() const { return Done().Ready(); }
  // Empty until cancelled; then ErrCanceled, ErrDeadlineExceeded or the cause given to Cancel.
  Error Err() const;
  Deadline GetDeadline() const;

  // Waits until cancelled or the deadline; true when cancelled.
  bool WaitDone(Deadline d = std::nullopt) const;
  // Sleeps for d unless cancelled first; true when the full time passed.
  bool Sleep(Clock::duration d) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// Cancels its context (idempotent; the first cause wins).
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point d);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

}  // namespace base
