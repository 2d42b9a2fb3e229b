/*
 * Builds the insert, the read and the age-based delete for cached activity events. The read and
 * the delete both compare `created` as text, so their bounds must be written in the same form as
 * the stored times.
 */
#include "db/statements/activity_events.h"

#include "db/sql/bind.h"
#include "db/sql/value_list.h"

namespace kestro::db {
namespace {
constexpr const Table& events = kActivityEventsTable;
}  // namespace

// Sets every column of `kActivityEventColumns` except `id`, which is left to the table.
Insert insert_activity_event_if_new(const ActivityEventRecord& e) {
  ValueList v;
  v.text("event_id", e.event_id)
      .text("name", e.name)
      .optional_text("description", e.description)
      .optional_text("created", e.created)
      .optional_boolean("acknowledged", e.acknowledged)
      .optional_text("category", e.category)
      .optional_text("subcategory", e.subcategory)
      .optional_text("object_id", e.object_id)
      .optional_text("calling_user_id", e.calling_user_id)
      .optional_text("calling_user_name", e.calling_user_name)
      .optional_text("org_id", e.org_id)
      .optional_text("workspace_id", e.workspace_id)
      .optional_text("share_id", e.share_id)
      .optional_text("user_id", e.user_id)
      .optional_text("filename", e.filename)
      .optional_int64("file_size", e.file_size)
      .text("fetched_at", e.fetched_at);
  return events.insert_or_ignore(std::move(v));
}

// The bound is inclusive. An event without `created` is not returned, since a comparison with NULL
// is never true.
Select select_activity_events_since(std::string_view since) {
  return events.select(kActivityEventColumns)
      .where(events.ge("created", bind::text(since)))
      .order_by("created", Order::Desc);
}

// The bound is exclusive: an event exactly at `cutoff` stays, and so does one whose `created` is
// NULL.
Delete delete_activity_events_before(std::string_view cutoff) {
  return events.delete_where(events.lt("created", bind::text(cutoff)));
}

}  // namespace kestro::db
