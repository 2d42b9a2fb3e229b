// The statements on `activity_events`, the cache of the service's activity events that the activity
// view shows: stored once each, read for the last days, pruned by age.
//
// Each function only builds its statement: pure, callable from any thread, never failing; run it
// with run.h. Times bound here are compared as text with `created`, as the service wrote it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"

namespace kestro::db {

inline constexpr Table kActivityEventsTable{"activity_events"};

// Every column in table order (the columns of an `ActivityEventRow`).
inline constexpr std::array<std::string_view, 18> kActivityEventColumns = {"id",
                                                                           "event_id",
                                                                           "name",
                                                                           "description",
                                                                           "created",
                                                                           "acknowledged",
                                                                           "category",
                                                                           "subcategory",
                                                                           "object_id",
                                                                           "calling_user_id",
                                                                           "calling_user_name",
                                                                           "org_id",
                                                                           "workspace_id",
                                                                           "share_id",
                                                                           "user_id",
                                                                           "filename",
                                                                           "file_size",
                                                                           "fetched_at"};

// One event of a fetched batch. A value the service did not send is absent and left out of
// the insert, so the column stays NULL.
struct ActivityEventRecord {
  std::string event_id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> created{};
  std::optional<bool> acknowledged{};
  std::optional<std::string> category{};
  std::optional<std::string> subcategory{};
  std::optional<std::string> object_id{};
  std::optional<std::string> calling_user_id{};
  std::optional<std::string> calling_user_name{};
  std::optional<std::string> org_id{};
  std::optional<std::string> workspace_id{};
  std::optional<std::string> share_id{};
  std::optional<std::string> user_id{};
  std::optional<std::string> filename{};
  std::optional<std::int64_t> file_size{};
  std::string fetched_at{};  // Z form; the same text for every event of one batch
};

// INSERT OR IGNORE: an event already stored is left as it was and counts as 0 rows changed.
Insert insert_activity_event_if_new(const ActivityEventRecord& event);
// Every `ActivityEventRow` created at or after `since`, newest first.
Select select_activity_events_since(std::string_view since);
Delete delete_activity_events_before(std::string_view cutoff);

}  // namespace kestro::db
