/*
 * Finds the session bus and records a program as the portal's choice for a content type.
 * `record_portal_link_choice` opens a private connection, looks up what the store keeps, and
 * writes only if the kept choice is another program or has too low a count. The owning pointer
 * types release the GLib objects on each return path, including early failures.
 */
#include "platform/shell/portal/link_choice.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kestro::shell {
namespace {

constexpr const char* kStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kNotFound = "org.freedesktop.portal.Error.NotFound";
constexpr int kStoreTimeoutMs = 3000;
// The portal's own threshold when none is kept.
constexpr int kDefaultThreshold = 3;
// The application id the portal gives programs that run outside a sandbox.
constexpr const char* kUnsandboxed = "";

// Closing is allowed because the connection is private to one call; a shared bus connection from
// GLib must not be closed like this.
struct UnrefConnection {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using StoreConnection = std::unique_ptr<GDBusConnection, UnrefConnection>;

struct UnrefVariant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, UnrefVariant>;

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, FreeError>;

Error store_error(const GError* error) {
  return Error(fmt::format("Desktop portal's permission store not available: {}",
                           error != nullptr ? error->message : "unknown error"));
}

// The permissions the store keeps for programs outside a sandbox, or none.
Result<std::optional<std::vector<std::string>>> lookup_unsandboxed(GDBusConnection* bus,
                                                                   const std::string& id) {
  GError* raw = nullptr;
  // The call takes over the floating arguments variant, so it is not released here. A reply of
  // another type than the one given arrives as an error.
  Variant reply(g_dbus_connection_call_sync(
      bus, kStoreName, kStorePath, kStoreName, "Lookup",
      g_variant_new("(ss)", std::string(kPortalChoiceTable).c_str(), id.c_str()),
      G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, kStoreTimeoutMs, nullptr, &raw));
  OwnedError error(raw);
  // "Not found" is turned into a successful empty result, so a first choice can still be written;
  // other errors end the lookup as failures.
  if (!reply) {
    // The store answers an id it keeps nothing for with this error.
    if (gchar* name = g_dbus_error_get_remote_error(error.get()); name != nullptr) {
      const bool not_found = std::string_view(name) == kNotFound;
      g_free(name);
      if (not_found) return std::optional<std::vector<std::string>>();
    }
    return fail(store_error(error.get()));
  }
  Variant permissions(g_variant_get_child_value(reply.get(), 0));
  GVariantIter apps;
  g_variant_iter_init(&apps, permissions.get());
  const gchar* app = nullptr;
  GVariant* values = nullptr;
  std::optional<std::vector<std::string>> found;
  while (g_variant_iter_next(&apps, "{&s@as}", &app, &values)) {
    // "@as" hands out a new reference on each round, which must be released even for skipped
    // entries; "&s" only borrows the text from `permissions`.
    Variant owned(values);
    if (found || std::string_view(app) != kUnsandboxed) continue;
    gsize count = 0;
    const gchar** strings = g_variant_get_strv(owned.get(), &count);
    found.emplace(strings, strings + count);
    // Only the array is freed: its strings belong to the variant and were copied into `found` just
    // before.
    g_free(static_cast<gpointer>(strings));
  }
  return found;
}

std::optional<int> positive_number(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be a number above zero that fits an int: "3" gives 3, while "", "3x", "0"
  // and "2147483648" give none.
  if (error != std::errc() || at != end || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// An empty address variable counts as unset, and a runtime directory that is not absolute is
// ignored.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && address[0] != '\0') {
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  // A leftover plain file named "bus" does not count; it has to be a socket.
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // Characters such as "," and ";" have a meaning in D-Bus addresses, so the path is escaped. A
  // runtime directory of /run/user/1000 gives "unix:path=/run/user/1000/bus".
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

Result<bool> record_portal_link_choice(const std::string& bus_address,
                                       std::string_view content_type, std::string_view handler) {
  GError* raw = nullptr;
  // The message bus flag makes GLib perform the Hello exchange a bus requires before other calls.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  OwnedError error(raw);
  if (connection == nullptr) return fail(store_error(error.get()));
  const StoreConnection bus(connection);

  const std::string id(content_type);
  // A failed lookup ends here, so a choice that could not be read is not overwritten.
  KESTRO_ASSIGN_OR_RETURN(const std::optional<std::vector<std::string>> kept,
                          lookup_unsandboxed(bus.get(), id));
  int threshold = kDefaultThreshold;
  // A kept third value of 5 makes the threshold 5; with fewer than three values it remains 3.
  if (kept && kept->size() >= 3) threshold = positive_number((*kept)[2]).value_or(threshold);
  if (kept && kept->size() >= 2 && (*kept)[0] == handler) {
    // With threshold 3, a kept count of 3 for this handler returns false without writing, while a
    // count of 1 goes on and is raised to 3.
    if (const auto count = positive_number((*kept)[1]); count && *count >= threshold) return false;
  }

  const std::string chosen(handler), times = std::to_string(threshold);
  // The "^as" format needs the closing null, and `chosen` and `times` must live until
  // `g_variant_new` has copied them.
  const gchar* const permissions[] = {chosen.c_str(), times.c_str(), times.c_str(), nullptr};
  raw = nullptr;
  // TRUE lets the store create the table if it does not exist. The call sets the entry of one
  // application id only, which leaves those of sandboxed programs alone.
  Variant reply(g_dbus_connection_call_sync(
      bus.get(), kStoreName, kStorePath, kStoreName, "SetPermission",
      g_variant_new("(sbss^as)", std::string(kPortalChoiceTable).c_str(), TRUE, id.c_str(),
                    kUnsandboxed, permissions),
      G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, kStoreTimeoutMs, nullptr, &raw));
  error.reset(raw);
  if (!reply) return fail(store_error(error.get()));
  return true;
}

}  // namespace kestro::shell
