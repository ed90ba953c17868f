#include "input/xconn_linux.h"

#include <mutex>
#include <set>

#include "media/x11/connection_linux.h"

namespace input {

namespace {

std::mutex g_mu;
std::set<Display*>* g_ours = new std::set<Display*>();
XErrorHandler g_prev = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  XErrorHandler prev;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_ours->count(d)) return 0;
    prev = g_prev;
  }
  return prev ? prev(d, e) : 0;
}

}  // namespace

Display* OpenXDisplay() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler prev = XSetErrorHandler(onXError);
    std::lock_guard<std::mutex> lk(g_mu);
    g_prev = prev;
  });
  Display* d = media::x11::Open();
  if (!d) return nullptr;
  std::lock_guard<std::mutex> lk(g_mu);
  g_ours->insert(d);
  return d;
}

void CloseXDisplay(Display* d) {
  if (!d) return;
  media::x11::Close(d);
  std::lock_guard<std::mutex> lk(g_mu);
  g_ours->erase(d);
}

}  // namespace input
