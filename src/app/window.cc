#include "app/window.h"

#include <thread>

#include "base/fs.h"

namespace app {

base::Error RunWindowOn(App& app, std::shared_ptr<Window> w, const std::string& url) {
  w->SetTitle(kWindowTitle);
  w->SetSize(kWindowWidth, kWindowHeight, SizeHint::kNone);
  w->SetSize(kWindowMinWidth, kWindowMinHeight, SizeHint::kMin);

  // A second launch asks us to show ourselves; raising happens on the UI thread.
  std::weak_ptr<Window> weak = w;
  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.focus = [weak] {
      if (auto win = weak.lock()) {
        win->Dispatch([weak] {
          if (auto w2 = weak.lock()) w2->Show();
        });
      }
    };
  }

  base::Event stopWatcher;
  std::thread watcher([&] {
    if (base::WaitAny({&app.quit, &stopWatcher}) == 0) {
      // The queued step must not keep the window alive past the loop.
      w->Dispatch([weak] {
        if (auto win = weak.lock()) win->Terminate();
      });
    }
  });

  base::Error err = w->Navigate(url);
  if (!err) w->Run();

  stopWatcher.Set();
  watcher.join();
  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.focus = nullptr;
  }
  return err;
}

void RunWindow(App& app, const std::string& url) {
  auto w = NewChromiumWindow(base::JoinPath(app.dir, "browser"), app.log);
  if (!w) Fatal(w.error());
  if (base::Error err = RunWindowOn(app, std::move(*w), url)) Fatal(err);
}

}  // namespace app
