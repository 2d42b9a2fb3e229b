// The desktop portal's remembered link handler, against the real permission store on a private
// session bus (the store started by the bus, with the test's own HOME for its files).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/portal/link_choice.h"
#include "support/files/temp_dir.h"

namespace kestro::shell {
namespace {

// The key under which the store keeps the choices for this link type.
constexpr const char* kType = "x-scheme-handler/kestro";
constexpr const char* kOurs = "kestro-desktop-url-handler";
// Serves as the bus name and as the interface name in the calls below.
constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStoreObject = "/org/freedesktop/impl/portal/PermissionStore";

using Permissions = std::map<std::string, std::vector<std::string>>;

// A session bus of the test's own; with the system's services, the permission store among them.
class StoreBus {
 public:
  // The service folder lets the bus start the permission store when it is first called; without
  // it, calls to the store fail. The folder has to be added before the bus goes up, and the
  // address exists only after that.
  explicit StoreBus(bool with_services) : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    if (with_services) g_test_dbus_add_service_dir(bus_, "/usr/share/dbus-1/services");
    g_test_dbus_up(bus_);
    // A connection of its own to the test's bus, leaving the process's shared session connection
    // alone. The two flags make it log in as a client and register with the bus. If it fails,
    // `connection_` stays null, which the destructor checks.
    connection_ = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~StoreBus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

  // What the portal itself writes when the user picks a handler.
  void set(const std::string& app, const std::vector<std::string>& values) {
    // The pointers borrow from `values` and the list ends with a null, as the "^as" format
    // expects. `g_variant_new` copies the strings, so they need to live only until it returns.
    std::vector<const gchar*> strings;
    for (const std::string& v : values) strings.push_back(v.c_str());
    strings.push_back(nullptr);
    // TRUE asks the store to create the table if it does not exist yet. The app is a field of its
    // own, so one type can keep a separate choice for each app.
    call("SetPermission",
         g_variant_new("(sbss^as)", "desktop-used-apps", TRUE, kType, app.c_str(), strings.data()));
  }
  void set_always_ask() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&data, "{sv}", "always-ask", g_variant_new_boolean(TRUE));
    // The value is stored next to the permissions of the type, not inside them, which is why it
    // needs a different method.
    call("SetValue",
         g_variant_new("(sbsv)", "desktop-used-apps", TRUE, kType, g_variant_builder_end(&data)));
  }
  // The permissions kept for the type, and whether its value asks to be asked always.
  std::pair<Permissions, bool> lookup() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kStore, kStoreObject, kStore, "Lookup",
        g_variant_new("(ss)", "desktop-used-apps", kType), G_VARIANT_TYPE("(a{sas}v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A failed call looks the same as an empty result: no permissions and no wish to be asked.
    if (reply == nullptr) return {};
    GVariant* apps = nullptr;
    GVariant* data = nullptr;
    // The "@" format hands out new references, so both parts are released below, apart from the
    // reply itself.
    g_variant_get(reply, "(@a{sas}v)", &apps, &data);
    Permissions out;
    GVariantIter iter;
    g_variant_iter_init(&iter, apps);
    const gchar* app = nullptr;
    const gchar** values = nullptr;
    // The app's name and the strings still belong to `apps`; only the array around them is newly
    // allocated. So the strings are copied and the array alone is freed.
    while (g_variant_iter_next(&iter, "{&s^a&s}", &app, &values)) {
      for (const gchar** v = values; *v != nullptr; ++v) out[app].emplace_back(*v);
      g_free(static_cast<gpointer>(values));
    }
    gboolean ask = FALSE;
    // The value can have any type, and a lookup by key works only on a dictionary, so anything
    // else counts as not asking.
    if (g_variant_is_of_type(data, G_VARIANT_TYPE_VARDICT)) {
      g_variant_lookup(data, "always-ask", "b", &ask);
    }
    g_variant_unref(apps);
    g_variant_unref(data);
    g_variant_unref(reply);
    return {out, ask == TRUE};
  }

 private:
  // Takes over the floating `arguments`, so callers do not release them. A failed call is reported
  // as a test failure with the bus's own message.
  void call(const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, kStore, kStoreObject, kStore, method, arguments,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
  }

  GTestDBus* bus_;
  GDBusConnection* connection_ = nullptr;
};

TEST(PortalLinkChoice, TheHandlerBecomesTheChoiceOfProgramsOutsideASandboxOnce) {
  // Comes before the bus, so that the store process started by it inherits the temporary HOME.
  kestro::testing::TempHome home;
  StoreBus bus(true);
  EXPECT_EQ(record_portal_link_choice(bus.address(), kType, kOurs), true);
  // The empty app name stands for programs outside a sandbox. The three values are the handler,
  // how often it was chosen and the threshold; a count equal to the threshold makes the choice
  // settled.
  EXPECT_EQ(bus.lookup().first, (Permissions{{"", {kOurs, "3", "3"}}}));
  // In place: not written again.
  EXPECT_EQ(record_portal_link_choice(bus.address(), kType, kOurs), false);
  // The store keeps it in the user's own data folder.
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/flatpak/db/desktop-used-apps"));
}

TEST(PortalLinkChoice, AnEarlierChoiceIsReplacedAndTheUsersThresholdAndAskingStay) {
  kestro::testing::TempHome home;
  StoreBus bus(true);
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // The count is raised to the threshold that is already there: "2" of "5" becomes "5" of "5". A
  // missing or unreadable threshold becomes "3".
  const Case cases[] = {
      {"another handler chosen once", {"other-handler", "1", "3"}, {kOurs, "3", "3"}},
      {"this one chosen once", {kOurs, "1", "3"}, {kOurs, "3", "3"}},
      {"a threshold of the user's", {kOurs, "2", "5"}, {kOurs, "5", "5"}},
      {"always ask", {"other-handler", "3", "2147483647"}, {kOurs, "2147483647", "2147483647"}},
      {"no count or threshold", {"other-handler"}, {kOurs, "3", "3"}},
      {"an unreadable threshold", {kOurs, "1", "many"}, {kOurs, "3", "3"}},
  };
  for (const Case& c : cases) {
    // Overwrites the entry left by the case before, so one bus can serve the whole table.
    bus.set("", c.before);
    EXPECT_EQ(record_portal_link_choice(bus.address(), kType, kOurs), true) << c.name;
    EXPECT_EQ(bus.lookup().first.at(""), c.after) << c.name;
  }

  // A sandboxed browser's choice and the user's "always ask" stay as they are.
  bus.set("org.chromium.Chromium", {"other-handler", "3", "3"});
  // Only this entry, the one without an app name, may change; the browser's entry and the asking
  // flag are read back to prove it.
  bus.set("", {"other-handler", "3", "3"});
  bus.set_always_ask();
  EXPECT_EQ(record_portal_link_choice(bus.address(), kType, kOurs), true);
  const auto [kept, always_ask] = bus.lookup();
  EXPECT_EQ(kept, (Permissions{{"", {kOurs, "3", "3"}},
                               {"org.chromium.Chromium", {"other-handler", "3", "3"}}}));
  EXPECT_TRUE(always_ask);
}

TEST(PortalLinkChoice, NoStoreOrNoBusIsAnErrorValue) {
  kestro::testing::TempHome home;
  StoreBus bus(false);
  // The first address leads to a running bus without the store, the second to no bus at all. Both
  // must give an error with the same opening words.
  for (const std::string& address : {bus.address(), std::string("unix:path=/nonexistent/bus")}) {
    const auto recorded = record_portal_link_choice(address, kType, kOurs);
    ASSERT_FALSE(recorded) << address;
    EXPECT_TRUE(
        recorded.error().message().starts_with("Desktop portal's permission store not available: "))
        << recorded.error().message();
  }
}

TEST(PortalLinkChoice, TheSessionBusIsTheEnvironmentsOrTheRuntimeFoldersSocket) {
  kestro::testing::TempHome home;  // XDG_RUNTIME_DIR inside it
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because changing the environment may invalidate the pointer.
  const std::optional<std::string> earlier =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(session_bus_address(), std::nullopt);  // no socket there

  // A socket named "bus" in a runtime folder whose name needs the address's escapes.
  const std::filesystem::path spaced = runtime / "a b";
  std::filesystem::create_directories(spaced);
  ::setenv("XDG_RUNTIME_DIR", spaced.c_str(), 1);
  // Binding is enough to create the socket file. The test never listens on it, so the address must
  // be found from the file alone, without connecting.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string socket = (spaced / "bus").string();
  // Strictly less, to leave room for the closing zero. `copy` does not write one; it comes from
  // the zeroed structure.
  ASSERT_LT(socket.size(), sizeof where.sun_path);
  socket.copy(where.sun_path, socket.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  // The space is escaped as "%20" while the slashes stay as they are.
  EXPECT_EQ(session_bus_address(), "unix:path=" + (runtime / "a%20b/bus").string());
  ::close(listener);

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 1);
  // The socket file is still there after the close, so this also shows that the variable is
  // preferred to the runtime folder.
  EXPECT_EQ(session_bus_address(), "unix:path=/run/user/1000/bus");
  // A variable that was not set before is removed again, since an empty one would not be the same.
  if (earlier) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", earlier->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace kestro::shell
