/*
 * Runs the approver at most once per object, on a thread of its own, and hands its single result
 * to each handshake that asks. Approver gives out a callback with only a weak reference; it leads
 * to Ask, which starts the thread on the first call, then waits for the shared event or for its
 * caller's own context. The event is set only after the answer is stored. Close cancels the
 * request and joins the thread.
 */
#include "host/approval.h"

#include <utility>

namespace host {

SessionApproval::SessionApproval(auth::Approver ask, base::Context ctx)
    : ask_(std::move(ask)), ctx_(std::move(ctx)) {}

SessionApproval::~SessionApproval() {
  Close();
}

auth::Approver SessionApproval::Approver() {
  if (!ask_) return nullptr;
  std::weak_ptr<SessionApproval> weak = weak_from_this();
  return [weak](const base::Context& ctx, const std::string& peer) -> base::Result<auth::Decision> {
    auto self = weak.lock();
    if (!self) return base::ErrCanceled();
    return self->Ask(ctx, peer);
  };
}

base::Result<auth::Decision> SessionApproval::Ask(const base::Context& ctx,
                                                  const std::string& peer) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::ErrCanceled();
    if (!started_) {
      started_ = true;
      // Derived from the session's context, not from the caller's, so a handshake that ends early
      // leaves the request running for up to 120 s.
      auto [actx, cancel] = base::WithTimeout(ctx_, kLimit);
      cancel_ = cancel;
      try {
        asker_ = std::thread([this, actx = actx, peer] {
          base::Result<auth::Decision> r = ask_(actx, peer);
          {
            std::lock_guard lk(mu_);
            answer_ = std::move(r);
          }
          done_.Set();
        });
      } catch (const std::system_error&) {
        answer_ = base::Error::New("host: could not start the approval");
        done_.Set();
      }
    }
  }
  // The handshake that asked may end first (its connection replaced); the request stays for
  // the next one.
  base::WaitAny({&done_, &ctx.Done()});
  if (!done_.IsSet()) return ctx.Err();
  std::lock_guard lk(mu_);
  return *answer_;
}

void SessionApproval::Close() {
  std::thread t;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Moved out so that the join happens without the mutex, which the asking thread needs to store
    // its answer. A second Close finds nothing to join.
    t = std::move(asker_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (t.joinable()) t.join();
}

}  // namespace host
