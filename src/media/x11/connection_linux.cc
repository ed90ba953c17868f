#include "media/x11/connection_linux.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace media::x11 {

namespace {

std::mutex g_mu;
// Ours, with the flag their exit handler sets. Never destroyed: Xlib may call the handlers
// from any thread until the process ends.
auto* g_ours = new std::map<::Display*, std::shared_ptr<std::atomic<bool>>>();
XIOErrorHandler g_prev = nullptr;

// Xlib calls the process-wide I/O error handler first, then the connection's exit handler;
// the default of both ends the process. For our connections this one only returns.
int OnIOError(::Display* d) {
  XIOErrorHandler prev;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_ours->count(d)) return 0;
    prev = g_prev;
  }
  return prev ? prev(d) : 0;
}

void OnExit(::Display*, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
}

}  // namespace

::Display* Open(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XIOErrorHandler prev = XSetIOErrorHandler(OnIOError);
    std::lock_guard<std::mutex> lk(g_mu);
    g_prev = prev;
  });
  ::Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    (*g_ours)[d] = flag;
  }
  XSetIOErrorExitHandler(d, OnExit, flag.get());
  return d;
}

bool Lost(::Display* d) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_ours->find(d);
  return it != g_ours->end() && it->second->load();
}

void Close(::Display* d) {
  if (!d) return;
  if (Lost(d)) {
    // Xlib may not come back from any call on a connection it saw break, XCloseDisplay
    // included, so only the socket is closed; the rest of the Display stays allocated. That
    // is once per connection per X server that went away.
    ::close(ConnectionNumber(d));
  } else {
    XCloseDisplay(d);
  }
  std::lock_guard<std::mutex> lk(g_mu);
  g_ours->erase(d);
}

}  // namespace media::x11
