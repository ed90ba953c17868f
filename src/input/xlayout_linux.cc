#include "input/xlayout_linux.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <cstring>

namespace input {

namespace {

bool named(const char* name, const char* part) {
  return name && std::strstr(name, part);
}

// The XTEST slave keyboard and the keyboard whose layout it should have: another slave of the
// same master, preferring a real keyboard to the buttons and switches that are keyboards too.
void findKeyboards(Display* d, int* xtest, int* user) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  if (!info) return;
  int master = -1;
  for (int i = 0; i < n; i++) {
    if (info[i].use == XISlaveKeyboard && named(info[i].name, "XTEST")) {
      *xtest = info[i].deviceid;
      master = info[i].attachment;
    }
  }
  int rank = 3;
  for (int i = 0; i < n && *xtest >= 0; i++) {
    const XIDeviceInfo& dev = info[i];
    if (dev.use != XISlaveKeyboard || dev.attachment != master || named(dev.name, "XTEST")) {
      continue;
    }
    const int r = named(dev.name, "Button") || named(dev.name, "Video Bus") ||
                          named(dev.name, "Switch") || named(dev.name, "Hotkeys")
                      ? 2
                      : 1;
    if (r < rank) {
      rank = r;
      *user = dev.deviceid;
    }
  }
  XIFreeDeviceInfo(info);
}

// Whether two keymaps give every key the same symbols, key type, modifiers and actions.
bool sameKeys(XkbDescPtr a, XkbDescPtr b) {
  if (a->min_key_code != b->min_key_code || a->max_key_code != b->max_key_code) return false;
  if (a->map->num_types != b->map->num_types) return false;
  for (int k = a->min_key_code; k <= a->max_key_code; k++) {
    const int n = XkbKeyNumSyms(a, k);
    if (n != XkbKeyNumSyms(b, k) || XkbKeyGroupInfo(a, k) != XkbKeyGroupInfo(b, k) ||
        a->map->modmap[k] != b->map->modmap[k] ||
        XkbKeyHasActions(a, k) != XkbKeyHasActions(b, k)) {
      return false;
    }
    for (int g = 0; g < XkbKeyNumGroups(a, k); g++) {
      if (a->map->key_sym_map[k].kt_index[g] != b->map->key_sym_map[k].kt_index[g]) return false;
    }
    if (n && std::memcmp(XkbKeySymsPtr(a, k), XkbKeySymsPtr(b, k), sizeof(KeySym) * n)) {
      return false;
    }
    if (XkbKeyHasActions(a, k) &&
        std::memcmp(XkbKeyActionsPtr(a, k), XkbKeyActionsPtr(b, k), sizeof(XkbAction) * n)) {
      return false;
    }
  }
  return true;
}

constexpr unsigned kMapParts = XkbAllClientInfoMask | XkbAllServerInfoMask;

}  // namespace

LayoutFollower::LayoutFollower(Display* d) : d_(d) {
  int op, ev, err, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d_, &op, &xkbEvent_, &err, &major, &minor)) return;
  int xi, xiEv, xiErr, xiMajor = 2, xiMinor = 0;
  if (!XQueryExtension(d_, "XInputExtension", &xi, &xiEv, &xiErr) ||
      XIQueryVersion(d_, &xiMajor, &xiMinor) != Success) {
    return;
  }
  (void)ev;
  findKeyboards(d_, &xtest_, &user_);
  if (xtest_ < 0 || user_ < 0) return;
  // A new keymap on the user's keyboard (another layout chosen) arrives as events on this
  // connection; Update reads them.
  const unsigned mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(d_, unsigned(user_), mask, mask);
  copy();
}

void LayoutFollower::Update() {
  if (xtest_ < 0 || user_ < 0) return;
  while (XPending(d_)) {
    XEvent e;
    XNextEvent(d_, &e);
    if (e.type != xkbEvent_) continue;
    const auto* any = reinterpret_cast<const XkbAnyEvent*>(&e);
    if ((any->xkb_type == XkbMapNotify || any->xkb_type == XkbNewKeyboardNotify) &&
        any->device == unsigned(user_)) {
      stale_ = true;
    }
  }
  if (stale_) copy();
}

void LayoutFollower::copy() {
  stale_ = false;
  XkbDescPtr from = XkbGetMap(d_, kMapParts, unsigned(user_));
  XkbDescPtr to = XkbGetMap(d_, kMapParts, unsigned(xtest_));
  if (from && to && !sameKeys(from, to)) {
    from->device_spec = unsigned(xtest_);
    XkbSetMap(d_, XkbAllMapComponentsMask, from);
    XSync(d_, False);
  }
  if (from) XkbFreeKeyboard(from, 0, True);
  if (to) XkbFreeKeyboard(to, 0, True);
}

}  // namespace input
