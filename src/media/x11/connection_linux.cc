#include "media/x11/connection_linux.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <unistd.h>

namespace media::x11 {

namespace {

struct State {
  int error = 0;  // last error reply not yet taken
  bool lost = false;
};

std::mutex g_mu;
// Held while a new connection meets the extensions (see Open).
std::mutex g_setup;
// Our connections. Never destroyed: Xlib may call the handlers from any thread until the
// process ends.
auto* g_ours = new std::map<::Display*, State>();
XErrorHandler g_prevError = nullptr;
XIOErrorHandler g_prevIO = nullptr;

int OnError(::Display* d, XErrorEvent* e) {
  XErrorHandler prev;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (auto it = g_ours->find(d); it != g_ours->end()) {
      it->second.error = e->error_code;
      return 0;
    }
    prev = g_prevError;
  }
  return prev ? prev(d, e) : 0;
}

// Xlib calls the process-wide I/O error handler first, then the connection's exit handler;
// the default of both ends the process. For our connections this one only returns.
int OnIOError(::Display* d) {
  XIOErrorHandler prev;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_ours->count(d)) return 0;
    prev = g_prevIO;
  }
  return prev ? prev(d) : 0;
}

void OnExit(::Display* d, void*) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (auto it = g_ours->find(d); it != g_ours->end()) it->second.lost = true;
}

}  // namespace

::Display* Open(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler prevError = XSetErrorHandler(OnError);
    XIOErrorHandler prevIO = XSetIOErrorHandler(OnIOError);
    std::lock_guard<std::mutex> lk(g_mu);
    g_prevError = prevError;
    g_prevIO = prevIO;
  });
  ::Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    (*g_ours)[d] = State{};
  }
  XSetIOErrorExitHandler(d, OnExit, nullptr);
  // The extension libraries keep their bookkeeping (one list for the process, made on first
  // use, and an entry in it per display) without a lock of their own: two threads meeting an
  // extension for the first time at once each made a list, and one of them was lost with the
  // entries in it, which corrupted the heap later. Each new connection meets every extension
  // we use here, one connection at a time, before any other thread can use it.
  {
    std::lock_guard<std::mutex> lk(g_setup);
    int ev = 0, err = 0, major = 0, minor = 0;
    XRRQueryExtension(d, &ev, &err);
    XDamageQueryExtension(d, &ev, &err);
    XFixesQueryExtension(d, &ev, &err);
    XShmQueryExtension(d);
    DPMSQueryExtension(d, &ev, &err);
    XTestQueryExtension(d, &ev, &err, &major, &minor);
  }
  return d;
}

bool Lost(::Display* d) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_ours->find(d);
  return it != g_ours->end() && it->second.lost;
}

int TakeError(::Display* d) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_ours->find(d);
  if (it == g_ours->end()) return 0;
  int code = it->second.error;
  it->second.error = 0;
  return code;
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

::Display* Shared() {
  static std::mutex mu;
  static ::Display* shared = nullptr;
  static std::string* sharedName = new std::string();
  static auto* kept = new std::vector<::Display*>();  // replaced ones, never closed
  const char* env = std::getenv("DISPLAY");
  const std::string want = env ? env : "";
  std::lock_guard<std::mutex> lk(mu);
  // A round trip tells whether the server is still there (a broken connection turns lost
  // at once); the questions asked here would otherwise be answered by a server long gone.
  if (shared && *sharedName == want) XSync(shared, False);
  if (shared && (Lost(shared) || *sharedName != want)) {
    kept->push_back(shared);
    shared = nullptr;
  }
  if (!shared) {
    shared = Open();
    *sharedName = want;
  }
  return shared;
}

}  // namespace media::x11
