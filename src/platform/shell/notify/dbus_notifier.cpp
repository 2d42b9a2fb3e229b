/*
 * Each notification gets its own pass: obtain a bus connection, pack the arguments into a
 * GVariant, call the service synchronously and unpack the id from the reply. GLib reports failure
 * through a null result and a GError, which become error values here. The connection is released
 * on every way out by its owning pointer.
 */
#include "platform/shell/notify/dbus_notifier.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>

namespace kestro::shell {
namespace {

// Serves as both the bus name and the interface name in the call below.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 5000;

struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, UnrefObject>;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The text
// is copied first because it belongs to the error.
std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

Result<Connection> connect(const std::optional<std::string>& address) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (address) {
    // A connection made from an address needs both flags: one to authenticate as the client, the
    // other to register with the message bus. `g_bus_get_sync` does this itself.
    bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  } else {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  }
  if (bus == nullptr) {
    return fail(fmt::format("Notification service not available: {}", take_message(error)));
  }
  return Connection(bus);
}

}  // namespace

Result<std::uint32_t> DbusNotifier::notify(std::string_view title, std::string_view body,
                                           std::string_view icon) const {
  KESTRO_ASSIGN_OR_RETURN(Connection bus, connect(bus_address_));
  // The views need not end in a zero byte, which the "s" format requires, hence the copies.
  const std::string title_text(title), body_text(body), icon_text(icon);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 replaces no earlier notification and -1 leaves the expiry to the server. Building the
  // tuple consumes both builders, and the call below takes over the floating result, so none of
  // them is freed here.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0U, icon_text.c_str(),
                                 title_text.c_str(), body_text.c_str(), &actions, &hints, -1);
  GError* error = nullptr;
  // GDBus checks the reply against "(u)" and reports any other shape as an error, so the unpacking
  // below always meets one unsigned number.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kService, kPath, kService, "Notify",
                                                args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                kTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    return fail(fmt::format("Notification service not available: {}", take_message(error)));
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return static_cast<std::uint32_t>(id);
}

}  // namespace kestro::shell
