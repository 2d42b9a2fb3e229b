/*
 * Serves the activity view: one command answers recent events in groups, the other acknowledges a
 * single event at the service. The grouped command reads the local database first and turns to the
 * service only when the window there is empty. Fetched events are stored for later calls and also
 * returned directly, so they are not read back before grouping. Both commands need a signed-in
 * user and reduce inner errors to their message text.
 */
#include "commands/activity/activity_commands.h"

#include "commands/activity/activity_grouping.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/time/format.h"
#include "db/helpers/activity_event_store.h"
#include "db/records/activity_event_row.h"
#include "db/records/load.h"
#include "db/statements/activity_events.h"
#include "kestro/api/events/events_calls.h"

namespace kestro::commands {
namespace {

constexpr std::string_view kTarget = "kestro_desktop_lib::commands::activity";

// Takes the row by value so that its text fields can be moved out; the caller's row must not be
// used afterwards.
db::EventEntry entry_of(db::ActivityEventRow row) {
  db::EventEntry e;
  e.event_id = std::move(row.event_id);
  e.name = std::move(row.name);
  e.description = std::move(row.description);
  e.created = std::move(row.created);
  e.acknowledged = row.acknowledged;
  e.category = std::move(row.category);
  e.subcategory = std::move(row.subcategory);
  e.object_id = std::move(row.object_id);
  e.calling_user_id = std::move(row.calling_user_id);
  e.calling_user_name = std::move(row.calling_user_name);
  e.org_id = std::move(row.org_id);
  e.workspace_id = std::move(row.workspace_id);
  e.share_id = std::move(row.share_id);
  e.user_id = std::move(row.user_id);
  e.filename = std::move(row.filename);
  e.file_size = row.file_size;
  return e;
}

}  // namespace

Result<std::vector<db::EventEntry>> backfill_activity_events(const app::AppHandle& app,
                                                             db::Connection& connection,
                                                             std::string_view access_token,
                                                             std::string_view user_id,
                                                             std::string_view created_min) {
  std::vector<db::EventEntry> fetched;
  // The offset grows by a full page each round: page 3 starts at 3 × 250 = 750. Ten pages cap one
  // backfill at 2500 events, and whatever lies beyond that is not fetched.
  for (std::uint32_t page = 0; page < kBackfillPages; ++page) {
    KESTRO_ASSIGN_OR_RETURN(
        api::EventsSearchResponse answer,
        api::search_events(app.api(), access_token, user_id, created_min, kBackfillPageSize,
                           page * kBackfillPageSize, app.shutdown_token()));
    // Counted before the loop below moves the events out of the answer.
    const std::size_t count = answer.events.size();
    for (db::EventEntry& e : answer.events) fetched.push_back(std::move(e));
    // A short page is the last one. With exactly 500 matches, the third request returns nothing
    // and ends the loop.
    if (count < kBackfillPageSize) break;
  }
  // Storing waits until the paging is over, so a search error in a later page leaves the cache
  // untouched. A storing error also fails the call, even though the events were fetched.
  KESTRO_TRY(db::store_fetched_activity_events(connection, fetched, app.clock()));
  return fetched;
}

Result<json::Value> get_grouped_activity_events_command(const CommandContext& context,
                                                        const CommandArgs&) {
  const app::AppHandle& app = context.app;
  state::AppState& state = app.state();
  const std::optional<authorization::StoredAuth> auth = state.get_current_auth();
  if (!auth) return fail("Not logged in");
  // The pooled connection has to outlive `db`, which is a reference into it and is used up to the
  // final grouping step.
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) return fail("No database connection");
  db::Connection& db = connection->get();

  // The window of 259200 seconds is three days, counted back from the current time and formatted
  // as the database timestamp that the query takes.
  const std::string since = time::format_db_timestamp(app.clock().utc_now() - kActivityWindow);
  auto rows = db::load_all_records(db, db::select_activity_events_since(since),
                                   db::decode_activity_event_row);
  if (!rows) return fail(rows.error().message());
  std::vector<db::EventEntry> events;
  // A single cached event inside the window is enough to skip the backfill; the cache is not
  // checked for completeness.
  if (!rows->empty()) {
    events.reserve(rows->size());
    for (db::ActivityEventRow& row : *rows) events.push_back(entry_of(std::move(row)));
  } else {
    KESTRO_LOG_INFO(kTarget, "No local activity events found; backfilling from API");
    // Computed afresh, so the lower bound sent to the service can be slightly later than the one
    // used for the query.
    const std::string created_min =
        time::format_db_timestamp(app.clock().utc_now() - kActivityWindow);
    auto fetched = backfill_activity_events(app, db, auth->auth_token, auth->user_id, created_min);
    if (!fetched) return fail(fetched.error().message());
    events = std::move(*fetched);
  }
  KESTRO_LOG_INFO(kTarget, "Loaded activity events", log::field("total_events", events.size()));
  return json::to_value(group_activity_events(std::move(events), db));
}

Result<json::Value> acknowledge_activity_event_command(const CommandContext& context,
                                                       const CommandArgs& args) {
  const app::AppHandle& app = context.app;
  const std::optional<authorization::StoredAuth> auth = app.state().get_current_auth();
  if (!auth) return fail("Not logged in");
  // Argument 0 identifies the event. The shutdown token is passed along here as in the backfill's
  // searches.
  if (Status acknowledged =
          api::acknowledge_event(app.api(), auth->auth_token, args.text(0), app.shutdown_token());
      !acknowledged) {
    return fail(acknowledged.error().message());
  }
  // Success carries no data, so the answer is JSON null.
  return json::Value(nullptr);
}

}  // namespace kestro::commands
