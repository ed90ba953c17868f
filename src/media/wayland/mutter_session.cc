#include "media/wayland/mutter_session.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "media/wayland/portal_session.h"
#include "media/wayland/session_bus.h"

namespace media {
namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";

using bus::Connect;
using bus::Disconnect;
using bus::TakeError;

// A synchronous call with a deadline; takes ownership of a floating args. Null on error.
GVariant* Call(GDBusConnection* c, const char* dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply, std::string* err) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path.c_str(), iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
  if (!r && err)
    *err = std::string(method) + ": " + TakeError(e);
  else if (!r)
    g_clear_error(&e);
  return r;
}

bool HasOwner(GDBusConnection* c, const char* name) {
  GVariant* r = Call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", name), "(b)", nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

}  // namespace

DesktopKind ChooseDesktop(const DesktopFacts& f) {
  bool wayland = f.sessionType == "wayland";
  // Without a session type (a shell started outside the login manager), a Wayland display
  // and no X display still mean Wayland.
  if (f.sessionType.empty() && f.waylandDisplay && !f.xDisplay) wayland = true;
  if (!wayland) return DesktopKind::kX11;
  if (f.mutter) return DesktopKind::kGnomeWayland;
  if (f.portalScreenCast)
    return f.portalRemoteDesktop ? DesktopKind::kPortal : DesktopKind::kPortalViewOnly;
  return DesktopKind::kUnsupported;
}

std::string DesktopName(DesktopKind k, const std::string& currentDesktop) {
  switch (k) {
    case DesktopKind::kX11:
      return "X11";
    case DesktopKind::kGnomeWayland:
      return "GNOME Wayland (PipeWire)";
    case DesktopKind::kPortal: {
      // XDG_CURRENT_DESKTOP is a colon-separated list ("KDE", "ubuntu:GNOME").
      const std::string list = ":" + currentDesktop + ":";
      if (list.find(":KDE:") != std::string::npos) return "KDE Plasma Wayland (portal)";
      return "Wayland (portal)";
    }
    case DesktopKind::kPortalViewOnly:
      return "Wayland (portal, view only)";
    case DesktopKind::kUnsupported:
      break;
  }
  return "";
}

DesktopKind DetectDesktop() {
  DesktopFacts f;
  f.sessionType = Env("XDG_SESSION_TYPE");
  f.waylandDisplay = !Env("WAYLAND_DISPLAY").empty();
  f.xDisplay = !Env("DISPLAY").empty();
  if (ChooseDesktop(f) == DesktopKind::kX11) return DesktopKind::kX11;
  GDBusConnection* c = Connect(nullptr);
  if (!c) return DesktopKind::kUnsupported;
  f.mutter = HasOwner(c, kScreenCast) && HasOwner(c, kRemoteDesktop);
  Disconnect(c);
  if (!f.mutter) {
    const PortalOffer offer = ProbePortal();
    f.portalScreenCast = offer.screenCast;
    f.portalRemoteDesktop = offer.remoteDesktop;
  }
  return ChooseDesktop(f);
}

uint32_t MonitorID(const std::string& connector) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char ch : connector) {
    h ^= ch;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

std::vector<MutterMonitor> MutterMonitors(std::string* err) {
  std::vector<MutterMonitor> out;
  GDBusConnection* c = Connect(err);
  if (!c) return out;
  GVariant* r =
      Call(c, kDisplayConfig, "/org/gnome/Mutter/DisplayConfig", kDisplayConfig, "GetCurrentState",
           nullptr, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", err);
  Disconnect(c);
  if (!r) return out;

  // Physical monitors: connector -> current mode size.
  std::map<std::string, std::pair<int, int>> sizes;
  GVariant* monitors = g_variant_get_child_value(r, 1);
  for (gsize i = 0; i < g_variant_n_children(monitors); i++) {
    GVariant* m = g_variant_get_child_value(monitors, i);
    GVariant* spec = g_variant_get_child_value(m, 0);
    const gchar* connector = nullptr;
    g_variant_get_child(spec, 0, "&s", &connector);
    GVariant* modes = g_variant_get_child_value(m, 1);
    for (gsize j = 0; j < g_variant_n_children(modes); j++) {
      GVariant* mode = g_variant_get_child_value(modes, j);
      gint32 w = 0, h = 0;
      g_variant_get_child(mode, 1, "i", &w);
      g_variant_get_child(mode, 2, "i", &h);
      GVariant* props = g_variant_get_child_value(mode, 6);
      gboolean current = FALSE;
      g_variant_lookup(props, "is-current", "b", &current);
      if (current) sizes[connector] = {w, h};
      g_variant_unref(props);
      g_variant_unref(mode);
    }
    g_variant_unref(modes);
    g_variant_unref(spec);
    g_variant_unref(m);
  }
  g_variant_unref(monitors);

  // Logical monitors place them; a logical monitor showing several (mirrors) lists once.
  GVariant* logical = g_variant_get_child_value(r, 2);
  for (gsize i = 0; i < g_variant_n_children(logical); i++) {
    GVariant* lm = g_variant_get_child_value(logical, i);
    gint32 x = 0, y = 0;
    guint32 transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(lm, 0, "i", &x);
    g_variant_get_child(lm, 1, "i", &y);
    g_variant_get_child(lm, 3, "u", &transform);
    g_variant_get_child(lm, 4, "b", &primary);
    GVariant* mons = g_variant_get_child_value(lm, 5);
    if (g_variant_n_children(mons) > 0) {
      GVariant* spec = g_variant_get_child_value(mons, 0);
      const gchar* connector = nullptr;
      g_variant_get_child(spec, 0, "&s", &connector);
      auto it = sizes.find(connector);
      if (it != sizes.end()) {
        MutterMonitor mm;
        mm.connector = connector;
        mm.name = connector;
        mm.id = MonitorID(connector);
        mm.x = x;
        mm.y = y;
        mm.w = it->second.first;
        mm.h = it->second.second;
        if (transform % 2 == 1) std::swap(mm.w, mm.h);  // rotated by 90 or 270 degrees
        mm.primary = primary;
        out.push_back(mm);
      }
      g_variant_unref(spec);
    }
    g_variant_unref(mons);
    g_variant_unref(lm);
  }
  g_variant_unref(logical);
  g_variant_unref(r);
  if (out.empty() && err && err->empty()) *err = "the compositor reports no active monitor";
  return out;
}

std::unique_ptr<MutterIdle> MutterIdle::Open(std::string* err) {
  GDBusConnection* c = Connect(err);
  if (!c) return nullptr;
  std::unique_ptr<MutterIdle> m(new MutterIdle());
  m->conn_ = c;
  uint64_t ms;
  if (!m->IdleMs(&ms)) {
    if (err) *err = "the compositor has no idle monitor";
    return nullptr;
  }
  return m;
}

MutterIdle::~MutterIdle() {
  Disconnect(static_cast<GDBusConnection*>(conn_));
}

bool MutterIdle::IdleMs(uint64_t* ms) {
  GVariant* r = Call(static_cast<GDBusConnection*>(conn_), "org.gnome.Mutter.IdleMonitor",
                     "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
                     "GetIdletime", nullptr, "(t)", nullptr);
  if (!r) return false;
  guint64 v = 0;
  g_variant_get(r, "(t)", &v);
  g_variant_unref(r);
  *ms = v;
  return true;
}

std::unique_ptr<MutterSession> MutterSession::Open(std::string* err) {
  std::unique_ptr<MutterSession> s(new MutterSession());
  if (!s->Setup(err)) return nullptr;
  return s;
}

MutterSession::~MutterSession() {
  Stop();
}

bool MutterSession::Setup(std::string* err) {
  GDBusConnection* c = Connect(err);
  if (!c) return false;
  conn_ = c;
  GVariant* r = Call(c, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop,
                     "CreateSession", nullptr, "(o)", err);
  if (!r) return false;
  const gchar* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  rdPath_ = path;
  g_variant_unref(r);

  r = Call(c, kRemoteDesktop, rdPath_, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)",
           err);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string id =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  g_variant_unref(r);

  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
  r = Call(c, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
           g_variant_new("(a{sv})", &b), "(o)", err);
  if (!r) return false;
  g_variant_get(r, "(&o)", &path);
  scPath_ = path;
  g_variant_unref(r);

  // Signals arrive on a context of our own, run by a thread of our own.
  auto* ctx = g_main_context_new();
  ctx_ = ctx;
  g_main_context_push_thread_default(ctx);
  auto onClosed = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, gpointer self) {
    auto* s = static_cast<MutterSession*>(self);
    std::lock_guard<std::mutex> lk(s->mu_);
    s->closed_ = true;
  };
  for (const std::string* p : {&rdPath_, &scPath_}) {
    subs_.push_back(g_dbus_connection_signal_subscribe(c, nullptr, nullptr, "Closed", p->c_str(),
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onClosed,
                                                       this, nullptr));
  }
  auto onStream = +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                      GVariant* params, gpointer self) {
    auto* s = static_cast<MutterSession*>(self);
    guint32 node = 0;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) g_variant_get(params, "(u)", &node);
    std::lock_guard<std::mutex> lk(s->mu_);
    s->nodes_[path] = node;
  };
  subs_.push_back(g_dbus_connection_signal_subscribe(
      c, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onStream, this, nullptr));
  g_main_context_pop_thread_default(ctx);
  loopThread_ = std::thread([this, ctx] {
    g_main_context_push_thread_default(ctx);
    while (!quit_.load()) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
  });
  return true;
}

std::string MutterSession::RecordMonitor(const std::string& connector, bool embedCursor,
                                         std::string* err) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // Cursor modes: 0 hidden, 1 embedded, 2 metadata.
  g_variant_builder_add(&b, "{sv}", "cursor-mode", g_variant_new_uint32(embedCursor ? 1 : 0));
  GVariant* r = Call(static_cast<GDBusConnection*>(conn_), kScreenCast, scPath_,
                     "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                     g_variant_new("(sa{sv})", connector.c_str(), &b), "(o)", err);
  if (!r) return "";
  const gchar* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  std::string p = path;
  g_variant_unref(r);
  std::lock_guard<std::mutex> lk(mu_);
  nodes_.emplace(p, 0);
  return p;
}

bool MutterSession::Start(int timeoutMs, std::string* err) {
  GVariant* r = Call(static_cast<GDBusConnection*>(conn_), kRemoteDesktop, rdPath_,
                     "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr, err);
  if (!r) return false;
  g_variant_unref(r);
  {
    std::lock_guard<std::mutex> lk(mu_);
    started_ = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) {
        if (err) *err = "the compositor closed the screen cast";
        return false;
      }
      bool all = true;
      for (auto& [p, n] : nodes_) all = all && n != 0;
      if (all) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (err) *err = "timed out waiting for the compositor's PipeWire stream";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint32_t MutterSession::Node(const std::string& streamPath) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = nodes_.find(streamPath);
  return it == nodes_.end() ? 0 : it->second;
}

bool MutterSession::Closed() {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

void MutterSession::Notify(const char* method, void* args) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_ || stopped_ || closed_) {
      g_variant_unref(g_variant_ref_sink(static_cast<GVariant*>(args)));
      return;
    }
  }
  // Asynchronous and unanswered: injected events keep their order on the one connection and
  // the caller never waits for the compositor.
  g_dbus_connection_call(static_cast<GDBusConnection*>(conn_), kRemoteDesktop, rdPath_.c_str(),
                         "org.gnome.Mutter.RemoteDesktop.Session", method,
                         static_cast<GVariant*>(args), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, nullptr, nullptr);
}

void MutterSession::PointerMotionAbsolute(const std::string& streamPath, double x, double y) {
  Notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath.c_str(), x, y));
}

void MutterSession::PointerMotionRelative(double dx, double dy) {
  Notify("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

void MutterSession::PointerButton(int evdevButton, bool pressed) {
  Notify("NotifyPointerButton", g_variant_new("(ib)", evdevButton, gboolean(pressed)));
}

void MutterSession::PointerAxis(double dx, double dy, bool finish) {
  // Flags: bit 0 the scroll sequence ends, bit 3 a continuous source (touchpad-like pixels).
  guint32 flags = (finish ? 1u : 0u) | (1u << 3);
  Notify("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, flags));
}

void MutterSession::PointerAxisDiscrete(bool horizontal, int steps) {
  Notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", horizontal ? 1u : 0u, steps));
}

void MutterSession::KeyboardKeycode(uint32_t evdevKey, bool pressed) {
  Notify("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevKey, gboolean(pressed)));
}

void MutterSession::KeyboardKeysym(uint32_t keysym, bool pressed) {
  Notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(pressed)));
}

void MutterSession::Stop() {
  bool wasStarted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    wasStarted = started_ && !closed_;
  }
  auto* c = static_cast<GDBusConnection*>(conn_);
  if (c && !rdPath_.empty() && wasStarted) {
    // Stopping makes Mutter release keys and buttons this session still holds.
    GVariant* r = Call(c, kRemoteDesktop, rdPath_, "org.gnome.Mutter.RemoteDesktop.Session", "Stop",
                       nullptr, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  if (c) {
    for (unsigned id : subs_) g_dbus_connection_signal_unsubscribe(c, id);
    subs_.clear();
    // Queued notifications go out before the connection closes.
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  if (ctx_) {
    quit_ = true;
    g_main_context_wakeup(static_cast<GMainContext*>(ctx_));
    if (loopThread_.joinable()) loopThread_.join();
    g_main_context_unref(static_cast<GMainContext*>(ctx_));
    ctx_ = nullptr;
  }
  Disconnect(c);
  conn_ = nullptr;
}

}  // namespace media
