// Desktop notifications against a private D-Bus daemon: a notification service of the test's
// own, the bus without that service, and no bus at all.
#include "platform/shell/notify/dbus_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::shell {
namespace {

// GLib checks incoming calls against these argument types before the handler runs, so they must
// agree with the format string that unpacks the parameters there.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Owns copies of the strings, since those in a message are gone once the call has been handled.
struct Received {
  std::string app_name, summary, body;
};

// A private session bus for one test (dbus-daemon, started and stopped by GLib).
class PrivateBus {
 public:
  // Bringing the bus up also sets DBUS_SESSION_BUS_ADDRESS for the process; the tests still hand
  // the address over explicitly.
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  GTestDBus* bus_;
};

// The notification service on its own thread and main context.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::string& address) {
    // The address is captured by value because the thread goes on using it on its own. The thread
    // starts in the constructor body, when all members are initialised, although thread_ is
    // declared first.
    thread_ = std::thread([this, address] { serve(address); });
    while (!ready_.load()) std::this_thread::yield();
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    // serve() uses the members until it returns, so the thread must end before they are destroyed.
    thread_.join();
  }
  std::vector<Received> received() {
    // The handler appends on the service thread, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Without this they would go to the global context, which nobody runs here.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // The message bus flag makes GLib send the opening Hello, which the daemon requires before it
    // accepts any other call.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          // A lambda used as a C callback cannot capture, so the object arrives through the user
          // data given at registration.
          auto* self = static_cast<FakeNotificationService*>(data);
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          gint32 timeout = 0;
          GVariant* actions = nullptr;
          GVariant* hints = nullptr;
          // "&s" lends strings that belong to the parameters and must not be freed; the "@"
          // formats hand out new references, released below.
          g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary,
                        &body, &actions, &hints, &timeout);
          {
            // Stored before the reply goes out, so once notify() has returned its id the test is
            // sure to find the entry.
            std::lock_guard lock(self->mutex_);
            self->received_.push_back(Received{app, summary, body});
          }
          g_variant_unref(actions);
          g_variant_unref(hints);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 17U));
        },
        nullptr,
        nullptr,
        {}};
    // Registered before the name is requested, so whoever finds the name also finds the object
    // behind it.
    const guint object =
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    // A blocking call, so the request has been answered before the constructor is let go.
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4U),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    // Lets the constructor return; loop_ is written before this, so the destructor can read it
    // from the other thread.
    ready_ = true;
    // Blocks until the destructor quits the loop; the clean-up below runs on this same thread.
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(connection, object);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<Received> received_;
};

TEST(DbusNotifier, SendsTheNotificationToTheDesktopsService) {
  // Declared first and so destroyed last: the service leaves the bus before the daemon is stopped.
  PrivateBus bus;
  FakeNotificationService service(bus.address());
  DbusNotifier notifier("Kestro", bus.address());
  const auto id =
      notifier.notify("Kestro Update", "Updating to version 0.4.0 — the app will restart shortly.");
  ASSERT_TRUE(id) << id.error().message();
  // 17 is the id the fake service replies with, so it has travelled back through the bus.
  EXPECT_EQ(*id, 17u);
  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].app_name, "Kestro");
  EXPECT_EQ(received[0].summary, "Kestro Update");
  EXPECT_EQ(received[0].body, "Updating to version 0.4.0 — the app will restart shortly.");
}

TEST(DbusNotifier, ABusWithoutTheServiceOrNoBusIsAnErrorValue) {
  PrivateBus bus;
  // The daemon runs but nobody owns the notification name.
  const auto missing = DbusNotifier("Kestro", bus.address()).notify("t", "b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Notification service not available: "));
  EXPECT_NE(missing.error().message().find("org.freedesktop.Notifications"), std::string::npos)
      << missing.error().message();

  // Nothing listens at this path. The message starts as it does for a missing service, so callers
  // can treat both cases alike.
  const auto no_bus = DbusNotifier("Kestro", "unix:path=/nonexistent/kestro-bus").notify("t", "b");
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(no_bus.error().message().starts_with("Notification service not available: "));
}

}  // namespace
}  // namespace kestro::shell
