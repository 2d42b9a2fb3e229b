// Desktop notifications through the freedesktop notification service
// ("org.freedesktop.Notifications" on the session bus), spoken with GDBus.
//
// `notify` sends one Notify call (no actions, no hints, the server's default timeout) and
// waits for the server's id, at most five seconds. No session bus, or no notification
// service on it, is an error value ("Notification service not available: …"); nothing here
// aborts or throws.
//
// Threads: any thread (GDBus connections are thread-safe); one call at a time per notifier is
// not required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::shell {

class DbusNotifier {
 public:
  // `bus_address`: a bus to connect to instead of the session bus (tests run a private one).
  explicit DbusNotifier(std::string app_name, std::optional<std::string> bus_address = std::nullopt)
      : app_name_(std::move(app_name)), bus_address_(std::move(bus_address)) {}

  // Answers the notification's id.
  Result<std::uint32_t> notify(std::string_view title, std::string_view body,
                               std::string_view icon = {}) const;

 private:
  std::string app_name_;
  std::optional<std::string> bus_address_;
};

}  // namespace kestro::shell
