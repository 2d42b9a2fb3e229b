// The JSON forms of `StoredAuth`.
//
// Keys "auth_token", "expires_at", "user_id", "user_email", "refresh_token" in this order.
// Reading: the first four are required ("missing field `user_email`"), a missing
// "refresh_token" reads as empty, other keys are ignored, a repeated key is refused
// ("duplicate field `auth_token`"), the array form of the five values (the fifth may be left
// out) is accepted; the record is named "struct StoredAuth" in errors. Pure functions; any
// thread. The texts hold the tokens: they go only to the stores, never to a log line.
#pragma once

#include <string>
#include <string_view>

#include "authorization/stored_auth.h"
#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::authorization {

Result<StoredAuth> deserialize_stored_auth(const json::Value& value);
// One JSON value (white space only may follow it); repeated keys are refused.
Result<StoredAuth> deserialize_stored_auth_text(std::string_view text);

json::Value stored_auth_to_value(const StoredAuth& auth);
// Compact text (the keychain form).
std::string serialize_stored_auth_compact(const StoredAuth& auth);
// Two-space indentation, no trailing line break (the app-group copy).
std::string serialize_stored_auth_pretty(const StoredAuth& auth);

}  // namespace kestro::authorization
