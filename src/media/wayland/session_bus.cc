#include "media/wayland/session_bus.h"

namespace media::bus {

std::string TakeError(GError* e) {
  std::string s = e ? e->message : "unknown D-Bus error";
  if (e) g_error_free(e);
  return s;
}

GDBusConnection* Connect(std::string* err) {
  GError* e = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!addr) {
    if (err) *err = "no session bus: " + TakeError(e);
    return nullptr;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      addr,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(addr);
  if (!c) {
    if (err) *err = "can't connect to the session bus: " + TakeError(e);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

void Disconnect(GDBusConnection* c) {
  if (!c) return;
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

}  // namespace media::bus
