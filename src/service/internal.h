// Records shared by the parts of the service.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/queue.h"
#include "base/sync.h"
#include "service/service.h"

namespace service {

// A session in progress, shown in the status.
struct Service::Tracked {
  SessionInfo info;
  std::shared_ptr<sig::Session> s;
};

// An incoming request waiting for the user's answer.
struct Service::Pending {
  service::Request req;
  base::Queue<auth::Decision> answer{1};
  // Set under the service's mutex by the first answer: the request leaves the status at once,
  // so the reply to the answer (and every state after it) no longer shows it, while the
  // session it leads to still counts as busy until the waiter has collected the answer.
  bool answered = false;
};

// The history of an incoming session in progress.
struct Service::Live {
  HistoryEntry entry;
  bool authorized = false;
  bool approved = false;     // the user allowed the request
  std::string oneTimeBefore;  // the one-time code when the session began (a right one is used up)
};

// The running connection context: its stop action and the signal that it has wound down.
struct Service::Ctx {
  base::CancelFunc cancel;
  base::Event done;
};

}  // namespace service
