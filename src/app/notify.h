// Desktop notifications, and the watcher that makes an incoming request seen: a request
// raises the window and shows a notification, so it does not wait unseen behind other
// windows until it times out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace service {
class Service;
}

namespace app {

// The desktop's notification service (on Linux, org.freedesktop.Notifications on the
// session bus). Calls block for at most a couple of seconds; use from one thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows a notification; returns its id. A lasting one stays until it is closed (a request
  // that waits for an answer), the others fade as the desktop's own do.
  virtual base::Result<uint32_t> Show(const std::string& summary, const std::string& body,
                                      bool lasting) = 0;
  virtual void Close(uint32_t id) = 0;
};

// The session bus's notification service; an error when there is no session bus.
base::Result<std::unique_ptr<Notifier>> NewDesktopNotifier();

// Follows svc's incoming requests on a thread of its own until ctx ends: each new request
// calls show (which brings the window to the front) and is announced through notifier, if
// any; the notification goes away once the request is answered or expires.
class RequestWatcher {
 public:
  RequestWatcher(std::shared_ptr<service::Service> svc, std::unique_ptr<Notifier> notifier,
                 std::function<void()> show, base::LoggerPtr log);
  ~RequestWatcher();  // stops and joins
  base::Error Start();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace app
