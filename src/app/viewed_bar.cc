/*
 * A watcher thread turns the service's incoming sessions into one line of text and shows or hides
 * the window to match. The subscription queue is just a wake-up: after each one the whole status
 * is read again and compared with what was last shown. Button presses take the other way, from the
 * window's thread straight to the service. The thread keeps the state alive, while the button
 * callback holds it weakly.
 */
#include "app/viewed_bar.h"

#include <system_error>
#include <thread>
#include <vector>

#include "service/service.h"

namespace app {

namespace {

BarContent ContentOf(const service::Status& st) {
  BarContent c;
  std::vector<std::string> parts;
  for (const auto& s : st.Sessions) {
    if (!s.Incoming) continue;
    parts.push_back(s.Peer + (s.Control ? " is controlling" : " is viewing"));
    c.StopControl = c.StopControl || s.Control;
  }
  // With three parts, i = 1 adds ", " and i = 2, the last, adds " and ": "A is viewing, B is
  // viewing and C is controlling this computer".
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) c.Text += i + 1 == parts.size() ? " and " : ", ";
    c.Text += parts[i];
  }
  if (!c.Text.empty()) c.Text += " this computer";
  return c;
}

}  // namespace

struct ViewedBar::State {
  std::shared_ptr<service::Service> svc;
  WindowFactory newWindow;
  base::LoggerPtr log;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread thread;

  // The watcher's own thread only.
  std::unique_ptr<BarWindow> window;
  bool windowFailed = false;
  BarContent shown;

  void Run(std::shared_ptr<base::Queue<bool>> changes, std::weak_ptr<State> self) {
    for (;;) {
      // Looking before the first Pop shows sessions that were already there at the start.
      Look(self);
      if (!changes->Pop(ctx)) break;
    }
    window.reset();
  }

  void Look(const std::weak_ptr<State>& self) {
    BarContent c = ContentOf(svc->Status());
    if (c == shown) return;
    shown = c;
    if (c.Text.empty()) {
      if (window) window->Hide();
      return;
    }
    if (!window && !windowFailed) {
      // A strong reference here would make a cycle: the state owns the window, which holds this
      // callback.
      auto made = newWindow([self](BarButton b) {
        if (auto st = self.lock()) st->Pressed(b);
      });
      if (!made) {
        // Without a display there is nothing to put the bar on; the panel still lists the
        // sessions.
        log->Warn("no bar on the desktop", {{"err", made.error()}});
        windowFailed = true;
        return;
      }
      window = std::move(*made);
    }
    if (window) window->Show(c);
  }

  // On the window's thread.
  void Pressed(BarButton b) {
    // Reads the sessions afresh, so a press acts on those connected now, not on those the bar last
    // showed.
    for (const auto& s : svc->Status().Sessions) {
      if (!s.Incoming) continue;
      if (b == BarButton::Disconnect) {
        log->Info("the bar disconnected a viewer", {{"peer", s.Peer}});
        svc->Disconnect(s.ID);
      } else if (s.Control) {
        log->Info("the bar took control back", {{"peer", s.Peer}});
        svc->StopControl(s.ID);
      }
    }
  }
};

ViewedBar::ViewedBar(std::shared_ptr<service::Service> svc, WindowFactory newWindow,
                     base::LoggerPtr log)
    : st_(std::make_shared<State>()) {
  st_->svc = std::move(svc);
  st_->newWindow = std::move(newWindow);
  st_->log = base::OrDefault(std::move(log));
}

ViewedBar::~ViewedBar() {
  Stop();
}

base::Error ViewedBar::Start() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  st_->ctx = ctx;
  st_->cancel = cancel;
  auto [changes, unsub] = st_->svc->Subscribe();
  try {
    std::weak_ptr<State> weak = st_;
    st_->thread = std::thread([st = st_, weak, changes = changes, unsub = unsub] {
      st->Run(changes, weak);
      unsub();
    });
  } catch (const std::system_error& e) {
    // The thread never ran, so its own unsub() will not happen.
    unsub();
    return base::Error::New(std::string("app: start the viewed bar: ") + e.what());
  }
  return {};
}

void ViewedBar::Stop() {
  // Cancel comes before the join, since the thread leaves its loop only when Pop gives up. A
  // second Stop, as from the destructor, finds nothing left to join.
  if (st_->cancel) st_->cancel();
  if (st_->thread.joinable()) st_->thread.join();
}

}  // namespace app
