/*
 * Converts a StoredAuth to and from JSON. One compile-time field table, kDescription, drives both
 * reading and the compact text, while the value tree and the indented text are built by hand and
 * repeat the keys and their order. A new or renamed field therefore has to be changed in all three
 * places, or the forms stop agreeing. The hand-built forms format expires_at themselves; the table
 * leaves it to the UtcTime codec, which uses the same formatter.
 */
#include "authorization/stored_auth_json.h"

#include <array>
#include <utility>

#include "authorization/utc_time_json.h"
#include "core/json/json.h"
#include "core/time/format.h"

namespace kestro::authorization {

namespace {

// Keeps the table apart from StoredAuth. The record is typed on the base, so reading yields a
// plain StoredAuth.
struct StoredAuthRecord : StoredAuth {
  static constexpr auto json_description() {
    return json::record<StoredAuth>(
        "StoredAuth", json::field("auth_token", &StoredAuth::auth_token),
        json::field("expires_at", &StoredAuth::expires_at),
        json::field("user_id", &StoredAuth::user_id),
        json::field("user_email", &StoredAuth::user_email),
        json::field("refresh_token", &StoredAuth::refresh_token).default_if_missing());
  }
};

constexpr auto kDescription = StoredAuthRecord::json_description();

}  // namespace

Result<StoredAuth> deserialize_stored_auth(const json::Value& value) {
  return kDescription.read<StoredAuth>(value);
}

Result<StoredAuth> deserialize_stored_auth_text(std::string_view text) {
  // A parse error returns from here, so the field checks run only on a complete value.
  KESTRO_ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  return deserialize_stored_auth(value);
}

json::Value stored_auth_to_value(const StoredAuth& auth) {
  json::Object members;
  members.push_back({"auth_token", json::Value(auth.auth_token)});
  members.push_back({"expires_at", json::Value(time::format_rfc3339_z(auth.expires_at))});
  members.push_back({"user_id", json::Value(auth.user_id)});
  members.push_back({"user_email", json::Value(auth.user_email)});
  members.push_back({"refresh_token", json::Value(auth.refresh_token)});
  return json::Value(std::move(members));
}

std::string serialize_stored_auth_compact(const StoredAuth& auth) {
  json::Writer writer;
  kDescription.write(auth, writer);
  return writer.take();
}

std::string serialize_stored_auth_pretty(const StoredAuth& auth) {
  // Every member is a string, so the indented form is one member per line.
  const std::array<std::pair<std::string_view, std::string>, 5> members{{
      {"auth_token", auth.auth_token},
      {"expires_at", time::format_rfc3339_z(auth.expires_at)},
      {"user_id", auth.user_id},
      {"user_email", auth.user_email},
      {"refresh_token", auth.refresh_token},
  }};
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    json::append_quoted(out, members[i].first);
    out += ": ";
    json::append_quoted(out, members[i].second);
    // The last member gets no comma: at i = 4 the test is 5 < 5, so only the line break follows.
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace kestro::authorization
