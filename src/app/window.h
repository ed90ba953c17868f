// The window shell: a desktop window that hosts a web view. The Linux shell is a Chromium
// (or Google Chrome) app window driven over the DevTools pipe; see window_chromium_linux.cc.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "base/log.h"
#include "base/result.h"

namespace app {

inline constexpr const char* kWindowTitle = "Corvane";
inline constexpr int kWindowWidth = 1040;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 560;

enum class SizeHint { kNone, kMin };

// Every method except Dispatch runs on the UI thread: the thread that calls Run.
class Window {
 public:
  virtual ~Window() = default;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetSize(int width, int height, SizeHint hint) = 0;
  virtual base::Error Navigate(const std::string& url) = 0;
  // Blocks until Terminate is called or the window goes away.
  virtual void Run() = 0;
  // Queues fn to run on the UI thread (before Run, it runs once Run starts). Any thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Ends the loop and closes the window.
  virtual void Terminate() = 0;
  // Brings the window to the front (and out of the minimized state).
  virtual void Show() = 0;
};

// The Chromium app window with its profile under profileDir. Fails when no browser is
// installed, with a text that says how to install one.
base::Result<std::shared_ptr<Window>> NewChromiumWindow(const std::string& profileDir,
                                                        base::LoggerPtr log);

// runWindow on a given shell: sets it up, registers the focus action, starts the quit watcher,
// navigates and runs the loop. Returns when the loop ends, leaving no thread behind; an error
// when the page could not be loaded at all.
base::Error RunWindowOn(App& app, std::shared_ptr<Window> w, const std::string& url);

}  // namespace app
