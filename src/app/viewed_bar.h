// The bar on the host's desktop while viewers are connected: who is watching or controlling
// this computer, with buttons to take control back and to end the sessions. It stays above
// other windows so the host's user always knows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/result.h"

namespace service {
class Service;
}

namespace app {

enum class BarButton { StopControl, Disconnect };

// What the bar shows.
struct BarContent {
  std::string Text;          // e.g. "123 456 789 is controlling this computer"
  bool StopControl = false;  // a viewer has control: the "Stop control" button is offered

  bool operator==(const BarContent&) const = default;
};

// The bar's window on this desktop. Show and Hide may be called from any one thread; button
// presses arrive on the window's own thread.
class BarWindow {
 public:
  virtual ~BarWindow() = default;  // takes the window away and joins its thread
  virtual void Show(const BarContent& c) = 0;
  virtual void Hide() = 0;
};

// The window on this platform (X11: an override-redirect window at the top of every monitor,
// named "Corvane" by its WM_CLASS, its text in WM_NAME); an error when there is no display to
// put it on.
base::Result<std::unique_ptr<BarWindow>> NewBarWindow(std::function<void(BarButton)> pressed,
                                                      base::LoggerPtr log);

// Follows svc's incoming sessions on a thread of its own until stopped: shows the bar while
// there is one, hides it after the last; its buttons take control back from every viewer or
// disconnect them all.
class ViewedBar {
 public:
  // newWindow opens the window on the first session (tests pass their own).
  using WindowFactory = std::function<base::Result<std::unique_ptr<BarWindow>>(
      std::function<void(BarButton)> pressed)>;
  ViewedBar(std::shared_ptr<service::Service> svc, WindowFactory newWindow, base::LoggerPtr log);
  ~ViewedBar();  // stops and joins
  base::Error Start();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace app
