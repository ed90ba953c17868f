// The host user's approval of one signaling session. However often the viewer renegotiates
// (each new offer brings a new connection and a new handshake), the user is asked once: the
// first handshake that wants an approval raises the request, later ones wait for the same
// answer, and a connection replaced meanwhile does not withdraw the request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth/handshake.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace host {

class SessionApproval : public std::enable_shared_from_this<SessionApproval> {
 public:
  // How long the user has to answer once asked.
  static constexpr std::chrono::seconds kLimit{120};

  // `ask` is the service's approver; `ctx` the session's life, whose end withdraws a
  // request still waiting.
  SessionApproval(auth::Approver ask, base::Context ctx);
  ~SessionApproval();
  SessionApproval(const SessionApproval&) = delete;
  SessionApproval& operator=(const SessionApproval&) = delete;

  // An approver for the handshakes of this session; empty when `ask` was empty.
  auth::Approver Approver();
  // Withdraws a request still waiting and waits for the asking thread.
  void Close();

 private:
  base::Result<auth::Decision> Ask(const base::Context& ctx, const std::string& peer);

  const auth::Approver ask_;
  const base::Context ctx_;
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  std::optional<base::Result<auth::Decision>> answer_;  // set once, before done_
  base::Event done_;
  base::CancelFunc cancel_;
  std::thread asker_;
};

}  // namespace host
