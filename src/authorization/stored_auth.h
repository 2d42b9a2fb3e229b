// The sign-in that survives restarts: access token, its expiry, user, e-mail, refresh token.
//
// A plain value; copy it freely between threads. Its JSON form (the same in every store) is
// an object with the keys "auth_token", "expires_at", "user_id", "user_email",
// "refresh_token" in that order; "expires_at" is RFC 3339 UTC ending in "Z". Reading refuses a
// missing required field or a repeated key, takes a missing "refresh_token" as empty and
// accepts the array form (stored_auth_json.h). It has no debug or log form on purpose: the
// tokens must never reach a log line.
#pragma once

#include <string>

#include "core/time/utc_time.h"

namespace kestro::authorization {

struct StoredAuth {
  std::string auth_token;
  time::UtcTime expires_at{};
  std::string user_id;
  std::string user_email;
  std::string refresh_token;  // empty when there is none

  friend bool operator==(const StoredAuth&, const StoredAuth&) = default;
};

}  // namespace kestro::authorization
