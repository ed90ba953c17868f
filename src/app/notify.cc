#include "app/notify.h"

#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "service/service.h"

namespace app {

struct RequestWatcher::State {
  std::shared_ptr<service::Service> svc;
  std::unique_ptr<Notifier> notifier;
  std::function<void()> show;
  base::LoggerPtr log;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread thread;

  // The watcher's own thread only.
  std::map<std::string, uint32_t> shown;  // request id -> notification id (0: none)
  uint64_t lastNotice = 0;                // notices up to this one were told
  bool first = true;

  void Run(std::shared_ptr<base::Queue<bool>> changes) {
    for (;;) {
      Look();
      if (!changes->Pop(ctx)) break;
    }
    for (auto& [id, n] : shown) {
      if (n && notifier) notifier->Close(n);
    }
    shown.clear();
  }

  void Look() {
    std::set<std::string> now;
    bool fresh = false;
    const service::Status st = svc->Status();
    for (const auto& n : st.Notices) {
      // Those from before the watcher started were the panel's to show.
      if (n.ID <= lastNotice) continue;
      lastNotice = n.ID;
      if (first || !notifier) continue;
      if (auto got = notifier->Show(n.Text, "", false); !got)
        log->Warn("show notification", {{"err", got.error()}});
    }
    first = false;
    for (const auto& r : st.Requests) {
      now.insert(r.ID);
      if (shown.count(r.ID)) continue;
      fresh = true;
      uint32_t n = 0;
      if (notifier) {
        auto got =
            notifier->Show(r.Peer + " wants to connect",
                           "They will see your screen. Open Corvane to allow or deny.", true);
        if (got) {
          n = *got;
        } else {
          log->Warn("show notification", {{"err", got.error()}});
        }
      }
      shown[r.ID] = n;
    }
    for (auto it = shown.begin(); it != shown.end();) {
      if (now.count(it->first)) {
        ++it;
        continue;
      }
      if (it->second && notifier) notifier->Close(it->second);
      it = shown.erase(it);
    }
    if (fresh && show) show();
  }
};

RequestWatcher::RequestWatcher(std::shared_ptr<service::Service> svc,
                               std::unique_ptr<Notifier> notifier, std::function<void()> show,
                               base::LoggerPtr log)
    : st_(std::make_shared<State>()) {
  st_->svc = std::move(svc);
  st_->notifier = std::move(notifier);
  st_->show = std::move(show);
  st_->log = base::OrDefault(std::move(log));
}

RequestWatcher::~RequestWatcher() {
  Stop();
}

base::Error RequestWatcher::Start() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  st_->ctx = ctx;
  st_->cancel = cancel;
  auto [changes, unsub] = st_->svc->Subscribe();
  try {
    st_->thread = std::thread([st = st_, changes = changes, unsub = unsub] {
      st->Run(changes);
      unsub();
    });
  } catch (const std::system_error& e) {
    unsub();
    return base::Error::New(std::string("app: start request watcher: ") + e.what());
  }
  return {};
}

void RequestWatcher::Stop() {
  if (st_->cancel) st_->cancel();
  if (st_->thread.joinable()) st_->thread.join();
}

}  // namespace app
