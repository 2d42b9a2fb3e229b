// `EventEntry`: one activity event as the service sends it, the input of the activity-event
// store.
//
// The service client reads this record from the events search answer and gives it its JSON
// form (kestro/api/events/event_records.h), so this is the one event record: the 16 fields in
// the service's order, which is also the column order of `activity_events` after `id`. A plain
// value; any thread.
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
