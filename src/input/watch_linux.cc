// Local-input detection on X11: XInput2 raw events of every device, read on a thread of their
// own. Events that come from the XTEST devices are injections (ours among them) and do not
// count as the local user.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "input/native.h"
#include "input/watch_wayland.h"
#include "media/wayland/mutter_session.h"
#include "media/x11/connection_linux.h"

namespace input {

namespace {

std::atomic<uint64_t> g_count{0};

// The slave devices through which XTEST injects; refreshed when the device hierarchy changes.
std::set<int> xtestDevices(Display* d) {
  std::set<int> ids;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  for (int i = 0; i < n; i++) {
    if ((info[i].use == XISlavePointer || info[i].use == XISlaveKeyboard ||
         info[i].use == XIFloatingSlave) &&
        info[i].name && std::strstr(info[i].name, "XTEST")) {
      ids.insert(info[i].deviceid);
    }
  }
  if (info) XIFreeDeviceInfo(info);
  return ids;
}

// Opens a connection and asks for the raw input events of every device; nullptr when there
// is no X server or it has no XInput 2.
Display* subscribe(int* xiOpcode) {
  Display* d = media::x11::Open();
  if (!d) return nullptr;
  int ev, err;
  // Since XInput 2.1 raw events reach the root window whatever grab another client holds (an
  // open menu, a drag); a client that asks for 2.0 gets the old rules and misses them. A
  // server older than that answers with its own version and still works outside grabs.
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", xiOpcode, &ev, &err) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    media::x11::Close(d);
    return nullptr;
  }
  unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(rawBits, XI_RawMotion);
  XISetMask(rawBits, XI_RawButtonPress);
  XISetMask(rawBits, XI_RawKeyPress);
  unsigned char hierBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierBits, XI_HierarchyChanged);
  XIEventMask masks[2] = {
      {XIAllMasterDevices, int(sizeof rawBits), rawBits},
      {XIAllDevices, int(sizeof hierBits), hierBits},
  };
  XISelectEvents(d, DefaultRootWindow(d), masks, 2);
  XSync(d, False);
  return d;
}

// Counts the events of one connection until the X server goes away.
void readEvents(Display* d, int xiOpcode) {
  std::set<int> xtest = xtestDevices(d);
  while (!media::x11::Lost(d)) {
    // Not blocking in XNextEvent: on a connection that broke meanwhile it would have no
    // event to return.
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode) continue;
    if (!XGetEventData(d, cookie)) continue;
    switch (cookie->evtype) {
      case XI_RawMotion:
      case XI_RawButtonPress:
      case XI_RawKeyPress: {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        if (!xtest.count(raw->sourceid)) g_count.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      case XI_HierarchyChanged:
        xtest = xtestDevices(d);
        break;
    }
    XFreeEventData(d, cookie);
  }
}

// Runs for the life of the process; when the X server goes away (restarted, the user logged
// out and in again) it waits for the next one.
void readLoop(Display* d, int xiOpcode) {
  for (;;) {
    readEvents(d, xiOpcode);
    media::x11::Close(d);
    while (!(d = subscribe(&xiOpcode))) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace

namespace detail {

bool StartLocalHook() {
  switch (media::DetectDesktop()) {
    case media::DesktopKind::kGnomeWayland:
      return StartWaylandLocalHook();
    case media::DesktopKind::kPortal:
    case media::DesktopKind::kPortalViewOnly:
    case media::DesktopKind::kUnsupported:
      return false;
    case media::DesktopKind::kX11:
      break;
  }
  int opcode = 0;
  Display* d = subscribe(&opcode);
  if (!d) return false;
  try {
    std::thread(readLoop, d, opcode).detach();  // runs for the life of the process
  } catch (const std::system_error&) {
    media::x11::Close(d);
    return false;
  }
  return true;
}

uint64_t LocalCount() {
  return g_count.load(std::memory_order_relaxed) + WaylandLocalCount();
}

}  // namespace detail

}  // namespace input
