// Local-input detection on X11: XInput2 raw events of every device, read on a thread of their
// own. Events that come from the XTEST devices are injections (ours among them) and do not
// count as the local user.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "input/native.h"
#include "input/watch_wayland.h"
#include "input/xconn_linux.h"
#include "media/wayland/mutter_session.h"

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

void readLoop(Display* d, int xiOpcode) {
  std::set<int> xtest = xtestDevices(d);
  for (;;) {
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

}  // namespace

namespace detail {

bool StartLocalHook() {
  switch (media::DetectDesktop()) {
    case media::DesktopKind::kGnomeWayland:
      return StartWaylandLocalHook();
    case media::DesktopKind::kUnsupported:
      return false;
    case media::DesktopKind::kX11:
      break;
  }
  Display* d = OpenXDisplay();
  if (!d) return false;
  int opcode, ev, err;
  // Since XInput 2.1 raw events reach the root window whatever grab another client holds (an
  // open menu, a drag); a client that asks for 2.0 gets the old rules and misses them. A
  // server older than that answers with its own version and still works outside grabs.
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    CloseXDisplay(d);
    return false;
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
  try {
    std::thread(readLoop, d, opcode).detach();  // runs for the life of the process
  } catch (const std::system_error&) {
    CloseXDisplay(d);
    return false;
  }
  return true;
}

uint64_t LocalCount() {
  return g_count.load(std::memory_order_relaxed) + WaylandLocalCount();
}

}  // namespace detail

}  // namespace input
