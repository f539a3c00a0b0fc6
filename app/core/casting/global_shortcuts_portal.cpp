#include "app/core/casting/global_shortcuts_portal.hpp"

#include <gio/gio.h>

namespace ombrel_desktop::macos {

std::optional<uint32_t> global_shortcuts_portal_version() {
  return portal_interface_version("org.freedesktop.portal.GlobalShortcuts");
}

std::optional<uint32_t> portal_interface_version(const std::string& interface) {
  // Never a bus started for the asking.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", interface.c_str(), "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  std::optional<uint32_t> version;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  return version;
}

}  // namespace ombrel_desktop::macos
