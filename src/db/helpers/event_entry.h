// `EventEntry`: one activity event as the service sends it, the input of the activity-event
// store.
//
// The service client reads this record from the events search answer. Until that reader
// exists this is the record's plain form, with the 16 fields in the service's order (which is
// also the column order of `activity_events` after `id`); the reader is expected to produce
// this type, or to convert to it, rather than define a second one. A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestro::db {

struct EventEntry {
  std::optional<std::string> event_id;  // an event without one is never stored
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> created;  // as the service writes it
  std::optional<bool> acknowledged;
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  std::optional<std::string> object_id;
  std::optional<std::string> calling_user_id;
  std::optional<std::string> calling_user_name;
  std::optional<std::string> org_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> share_id;
  std::optional<std::string> user_id;
  std::optional<std::string> filename;
  std::optional<std::int64_t> file_size;

  friend bool operator==(const EventEntry&, const EventEntry&) = default;
};

}  // namespace kestro::db
