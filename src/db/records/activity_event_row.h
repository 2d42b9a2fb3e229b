// `ActivityEventRow`: one row of `activity_events`, every column in table order. `acknowledged`
// is the one INTEGER column read as a boolean (any nonzero value is true).
//
// A plain value (see org_row.h); decoding fails as row_reader.h says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

struct ActivityEventRow {
  std::int32_t id = 0;
  std::string event_id;  // unique
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> created;  // as the service sent it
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
  std::string fetched_at;  // database form

  friend bool operator==(const ActivityEventRow&, const ActivityEventRow&) = default;
};

Result<ActivityEventRow> decode_activity_event_row(const Row& row);

}  // namespace kestro::db
