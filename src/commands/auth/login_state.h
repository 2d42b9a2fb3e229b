// What the frontend is told about the sign-in: "LoggedOut", or {"LoggedIn":{"user_id",
// "user_email","expires_at"}} with the expiry as RFC 3339 UTC text ending in "Z". The tokens
// are never part of it. Plain values; any thread.
#pragma once

#include <string>
#include <variant>

#include "authorization/utc_time_json.h"
#include "core/json/json.h"
#include "core/time/utc_time.h"

namespace kestro::commands {

struct LoggedIn {
  std::string user_id;
  std::string user_email;
  time::UtcTime expires_at{};
  friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};
struct LoggedOut {
  friend bool operator==(const LoggedOut&, const LoggedOut&) = default;
};

using GetLoginStateCommandResult = std::variant<LoggedIn, LoggedOut>;

constexpr auto json_description(json::Type<GetLoginStateCommandResult> /*unused*/) {
  return json::external_enum<GetLoginStateCommandResult>(
      "GetLoginStateCommandResult",
      json::variant<LoggedIn>("LoggedIn", json::field("user_id", &LoggedIn::user_id),
                              json::field("user_email", &LoggedIn::user_email),
                              json::field("expires_at", &LoggedIn::expires_at)),
      json::unit<LoggedOut>("LoggedOut"));
}

}  // namespace kestro::commands
