/*
 * Turns the account's event feed into stored activity rows and syncs. The loop sleeps, reads the
 * lower bound from the application state, collects the window with `search_window` and passes it
 * to `handle_batch`, which works on the loop's own task, so no search runs while a batch is
 * handled. The bound moves only after a search that succeeded. A search that fails goes through a
 * token refresh or a backoff and leaves the bound alone, so the same window is read again.
 */
#include "sync/polls/events_poll.h"

#include <array>
#include <optional>
#include <set>
#include <string>

#include "core/log/log.h"
#include "core/time/format.h"
#include "db/helpers/activity_event_store.h"
#include "kestro/api/events/events_calls.h"
#include "session/token_refresh.h"
#include "sync/log_targets.h"
#include "sync/polls/container_resync.h"
#include "sync/polls/poll_stop.h"
#include "sync/polls/quoted_list.h"
#include "sync/polls/targeted_sync.h"

namespace kestro::sync {
namespace {

// Names are compared exactly. Keep the size equal to the number of entries: a larger one would add
// empty names, and an event without a name would then count as a lifecycle event.
constexpr std::array<std::string_view, 10> kLifecycleEvents = {
    "workspace_created",
    "workspace_deleted",
    "workspace_updated",
    "workspace_member_added",
    "workspace_member_removed",
    "share_created",
    "share_deleted",
    "share_updated",
    "share_member_added",
    "share_member_removed",
};

// Failures end in the log, so the syncs that follow in `handle_batch` run whether or not the rows
// were stored. The pooled connection is given back on return, before a resync asks for its own.
void store_activity(const app::AppHandle& app, std::span<const db::EventEntry> events) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_WARN(kEventsPollTarget, "No DB connection for storing activity events");
    return;
  }
  const std::string fetched_at = time::format_db_timestamp(app.clock().utc_now());
  const std::vector<db::ActivityEventRecord> rows = db::collect_event_entries(events, fetched_at);
  if (Status stored = db::insert_activity_events(connection->get(), rows); !stored) {
    KESTRO_LOG_WARN(kEventsPollTarget, "Failed to store activity events in DB",
                    log::field("error", stored.error()));
    return;
  }
  KESTRO_LOG_DEBUG(kEventsPollTarget, "Stored activity events in DB",
                   log::field("count", rows.size()));
  // Pruning follows a successful insert only; if it fails, the new rows stay stored.
  if (Result<std::int64_t> pruned = db::prune_old_activity_events(connection->get(), app.clock());
      !pruned) {
    KESTRO_LOG_WARN(kEventsPollTarget, "Failed to prune old activity events",
                    log::field("error", pruned.error()));
  }
}

// The steps run in a fixed order: store, resync, targeted syncs, then the new lower bound.
void handle_batch(const app::AppHandle& app, const std::vector<db::EventEntry>& events,
                  std::string next_lower_bound) {
  if (!events.empty()) store_activity(app, events);

  // Collects names for the log, repeats included; however many there are, one resync answers them
  // all.
  std::vector<std::string> lifecycle;
  for (const db::EventEntry& event : events) {
    if (is_lifecycle_event(event.name)) lifecycle.push_back(event.name);
  }
  if (!lifecycle.empty()) {
    KESTRO_LOG_INFO(kEventsPollTarget, "Lifecycle events detected",
                    log::field("event_names", quoted_list(lifecycle)));
    resync_containers(app);
  }

  // Comes after the resync, so that a container joined in this same batch can already be stored
  // when its targeted sync runs.
  const std::vector<ContainerKind> containers = storage_event_containers(events);
  if (!containers.empty()) {
    KESTRO_LOG_INFO(kEventsPollTarget, "Storage events detected, triggering targeted syncs",
                    log::field("storage_containers", to_string(containers)));
    for (const ContainerKind& container : containers) run_targeted_sync(app, container);
  }

  // Also reached with an empty batch, so each successful search moves the window on. What became
  // of the resync or the syncs is not considered.
  app.state().set_last_event_timestamp(std::move(next_lower_bound));
}

// Every page of the window from `since` on, up to kEventsMaxPages of them. The service answers
// by creation time, so events created meanwhile join the last page instead of shifting the
// earlier ones.
Result<std::vector<db::EventEntry>> search_window(const app::AppHandle& app,
                                                  const authorization::StoredAuth& auth,
                                                  std::string_view since,
                                                  const runtime::CancellationToken& cancel) {
  std::vector<db::EventEntry> events;
  for (std::uint32_t page = 0; page < kEventsMaxPages; ++page) {
    // The offset counts events, not pages: 0, 50, 100 and so on up to 950. An error on a later
    // page drops the pages already read; since the caller then keeps the old bound, they are
    // fetched again.
    KESTRO_ASSIGN_OR_RETURN(api::EventsSearchResponse found,
                            api::search_events(app.api(), auth.auth_token, auth.user_id, since,
                                               kEventsPageSize, page * kEventsPageSize, cancel));
    const std::size_t received = found.events.size();
    events.insert(events.end(), std::make_move_iterator(found.events.begin()),
                  std::make_move_iterator(found.events.end()));
    // With 120 events the pages hold 50, 50 and 20, and the third ends the search. With exactly
    // 100, a third, empty page is needed to see the end.
    if (received < kEventsPageSize) return events;
  }
  // Reached after 20 full pages, which is 1000 events. The result still counts as a success, so
  // the window moves on.
  KESTRO_LOG_WARN(kEventsPollTarget, "More events than one poll reads; the rest are skipped",
                  log::field("count", events.size()));
  return events;
}

}  // namespace

bool is_lifecycle_event(std::string_view name) {
  for (std::string_view known : kLifecycleEvents) {
    if (known == name) return true;
  }
  return false;
}

std::vector<ContainerKind> storage_event_containers(std::span<const db::EventEntry> events) {
  // The prefixes keep a workspace and a share with equal ids apart.
  std::set<std::string> seen;
  std::vector<ContainerKind> containers;
  for (const db::EventEntry& event : events) {
    // Lifecycle events are left out even in the storage category, because the resync answers them.
    if (is_lifecycle_event(event.name) || event.category != "storage") continue;
    // `insert` reports true only for the first mention. An event that names both a workspace and a
    // share adds two containers.
    if (event.workspace_id && seen.insert("ws:" + *event.workspace_id).second) {
      containers.push_back(ContainerKind::workspace(*event.workspace_id));
    }
    if (event.share_id && seen.insert("sh:" + *event.share_id).second) {
      containers.push_back(ContainerKind::share(*event.share_id));
    }
  }
  return containers;
}

Status start_events_poll_loop(const app::AppHandle& app, runtime::CancellationToken token) {
  KESTRO_LOG_INFO(kEventsPollTarget, "Starting events poll loop");
  // The task outlives this call, so it holds its own copies of the handle and the token.
  Status spawned =
      app.tasks().spawn("events-poll", [app, token] { run_events_poll_loop(app, token); });
  if (!spawned) {
    KESTRO_LOG_ERROR(kEventsPollTarget, "Failed to start events poll loop",
                     log::field("error", spawned.error()));
  }
  return spawned;
}

void run_events_poll_loop(const app::AppHandle& app, const runtime::CancellationToken& token) {
  state::AppState& state = app.state();
  const time::Clock& clock = app.clock();
  const PollStop stop(token, app.shutdown_token());

  for (;;) {
    // Sleeping first means the first search comes one interval after the start, and each
    // `continue` below costs a full interval as well.
    if (clock.sleep_for(kEventsPollInterval, stop.token()) == time::SleepResult::Cancelled) {
      KESTRO_LOG_DEBUG(kEventsPollTarget, "Events poll loop cancelled");
      return;
    }
    // A missing timestamp keeps the loop alive, since one may be set later; a missing sign-in
    // below ends it.
    const std::optional<std::string> since = state.get_last_event_timestamp();
    if (!since) {
      KESTRO_LOG_DEBUG(kEventsPollTarget, "No last event timestamp set; skipping events poll");
      continue;
    }
    const std::optional<authorization::StoredAuth> auth = state.get_current_auth();
    if (!auth) {
      KESTRO_LOG_DEBUG(kEventsPollTarget, "Not logged in; stopping events poll");
      return;
    }
    KESTRO_LOG_DEBUG(kEventsPollTarget, "Polling events API", log::field("created_min", *since));

    // The next window starts where this search started: events created while this batch is
    // handled (a resync and targeted syncs can take long) belong to the next one.
    std::string searched_at = time::format_db_timestamp(clock.utc_now());
    Result<std::vector<db::EventEntry>> found = search_window(app, *auth, *since, stop.token());
    // Checked before the result is looked at, so an abandoned search is not logged as a failure
    // and a batch found just before the stop is not handled.
    if (stop.cancelled()) {
      KESTRO_LOG_DEBUG(kEventsPollTarget, "Events poll cancelled during API call");
      return;
    }
    if (found) {
      handle_batch(app, *found, std::move(searched_at));
      continue;
    }

    if (api::is_auth_poll_error(found.error())) {
      KESTRO_LOG_WARN(kEventsPollTarget, "Events poll received 401, requesting token refresh");
      const session::RefreshOutcome outcome =
          session::refresh_after_unauthorized(app, auth->auth_token);
      // Both outcomes mean a newer token is in place; the next round reads it through
      // `get_current_auth`, after the regular interval.
      if (outcome == session::RefreshOutcome::Refreshed ||
          outcome == session::RefreshOutcome::AlreadyRefreshed) {
        KESTRO_LOG_INFO(kEventsPollTarget, "Token refreshed, retrying events poll");
        continue;
      }
      if (outcome == session::RefreshOutcome::Rejected) {
        KESTRO_LOG_WARN(kEventsPollTarget, "Auth expired, stopping events poll");
        return;
      }
      KESTRO_LOG_WARN(kEventsPollTarget, "Token refresh failed, backing off");
    } else {
      KESTRO_LOG_WARN(kEventsPollTarget, "Events poll request failed",
                      log::field("error", found.error()));
    }
    // This wait adds to the one at the top of the loop: 30 s and then 60 s, so 90 s pass before
    // the next search.
    if (clock.sleep_for(kEventsPollErrorBackoff, stop.token()) == time::SleepResult::Cancelled) {
      KESTRO_LOG_DEBUG(kEventsPollTarget, "Events poll cancelled during error backoff");
      return;
    }
  }
}

}  // namespace kestro::sync
