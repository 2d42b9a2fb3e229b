// The records of the events search and the activity poll, and the error of their 401 answers.
//
// `db::EventEntry` (the activity-event store's input) is the one event record; this header
// gives it its JSON form. An event is read strictly: texts only as JSON strings,
// `acknowledged` only as true or false, `file_size` only as an integer number; "event" is
// accepted for "name", "sub_category" for "subcategory" and "calling_user" for
// "calling_user_id", and a field given twice, also under both of its keys, is "duplicate field
// `name`". A missing or null optional field is absent; the array form of all 16 values in order
// is accepted. It is written back (to the frontend) with all 16 members in that order.
//
// These answers are parsed keeping repeated keys, so the duplicate rule holds for them.
//
// Plain values; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error/error.h"
#include "core/json/json.h"
#include "db/helpers/event_entry.h"

namespace kestro::json {

template <>
struct Describe<db::EventEntry> {
  static constexpr auto json_description() {
    using E = db::EventEntry;
    return record<E>("EventEntry", field("event_id", &E::event_id),
                     field("name", &E::name).alias("event"), field("description", &E::description),
                     field("created", &E::created), field("acknowledged", &E::acknowledged),
                     field("category", &E::category),
                     field("subcategory", &E::subcategory).alias("sub_category"),
                     field("object_id", &E::object_id),
                     field("calling_user_id", &E::calling_user_id).alias("calling_user"),
                     field("calling_user_name", &E::calling_user_name), field("org_id", &E::org_id),
                     field("workspace_id", &E::workspace_id), field("share_id", &E::share_id),
                     field("user_id", &E::user_id), field("filename", &E::filename),
                     field("file_size", &E::file_size));
  }
};

}  // namespace kestro::json

namespace kestro::api {

using db::EventEntry;

struct EventsSearchResponse {
  // Any JSON value as text: the service's true reads "yes", false "no".
  std::string result;
  std::vector<EventEntry> events;  // missing: none

  static constexpr auto json_description() {
    return json::record<EventsSearchResponse>(
        "EventsSearchResponse",
        json::field("result", &EventsSearchResponse::result).read_with(json::any_value_as_text),
        json::field("events", &EventsSearchResponse::events).default_if_missing());
  }
};

// The activity of one poll: kinds of activity ("storage") mapped to texts, or else a list.
using ActivityMap = std::map<std::string, std::string>;
using ActivityList = std::vector<json::Value>;
using ActivityField = std::variant<ActivityMap, ActivityList>;

}  // namespace kestro::api

namespace kestro::json {

template <>
struct Describe<api::ActivityField> {
  static constexpr auto json_description() { return untagged<api::ActivityField>("ActivityField"); }
};

}  // namespace kestro::json

namespace kestro::api {

struct ActivityPollResponse {
  bool result = false;
  std::optional<std::string> lastactivity;  // sent back with the next poll
  ActivityField activity;                   // missing: an empty map

  static constexpr auto json_description() {
    return json::record<ActivityPollResponse>(
        "ActivityPollResponse", json::field("result", &ActivityPollResponse::result),
        json::field("lastactivity", &ActivityPollResponse::lastactivity),
        json::field("activity", &ActivityPollResponse::activity).default_if_missing());
  }
};

// The cause of an HTTP 401 answer to the events search, the activity poll or an event
// acknowledgement: the caller refreshes the token. Recognise it by type (`is_auth_poll_error`).
struct AuthPollError {
  static constexpr std::string_view kText = "Authentication failed (401 Unauthorized)";
  static constexpr std::string_view kDebug = "AuthPollError";
};

// An error with the text "Authentication failed (401 Unauthorized)" and the cause above.
Error auth_poll_error();
// Whether `error` (or any error it wraps) carries an `AuthPollError`.
bool is_auth_poll_error(const Error& error);

}  // namespace kestro::api
