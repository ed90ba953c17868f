// Notifications through org.freedesktop.Notifications on the session bus, the interface
// every Linux desktop's notification daemon offers.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/notify.h"

namespace app {
namespace {

constexpr int kCallTimeoutMs = 2000;

std::string Message(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(GDBusConnection* bus) : bus_(bus) {}
  ~DesktopNotifier() override { g_object_unref(bus_); }

  base::Result<uint32_t> Show(const std::string& summary, const std::string& body,
                              bool lasting) override {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Critical stays until closed: a request waits two minutes for its answer (and we close
    // its notification then), it must not fade after a few seconds.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(lasting ? 2 : 1));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string("com.kestrowan.Corvane"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("network"));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "com.kestrowan.Corvane", summary.c_str(),
                      body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!reply) return base::Error::New("app: notify: " + Message(err));
    uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
  }

  void Close(uint32_t id) override {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (reply) {
      g_variant_unref(reply);
    } else {
      g_error_free(err);  // already gone, or the daemon went away: nothing to close
    }
  }

 private:
  GDBusConnection* bus_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> NewDesktopNotifier() {
  // Only the session's own bus: without one GLib would start a bus of its own through
  // dbus-launch (and with it a notification daemon nobody sees) for this process alone.
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  bool userBus = runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
                 S_ISSOCK(st.st_mode);
  if (!(env && *env) && !userBus) return base::Error::New("app: no session bus");
  GError* err = nullptr;
  // A private connection: nothing else in the process shares it, and closing it is ours.
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!addr) return base::Error::New("app: session bus: " + Message(err));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      addr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(addr);
  if (!bus) return base::Error::New("app: session bus: " + Message(err));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return std::unique_ptr<Notifier>(new DesktopNotifier(bus));
}

}  // namespace app
