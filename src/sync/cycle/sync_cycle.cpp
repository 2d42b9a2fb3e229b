#include "sync/cycle/sync_cycle.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/log/log.h"
#include "core/log/span.h"
#include "core/runtime/freed_memory.h"
#include "core/time/format.h"
#include "sync/cycle/list_phase.h"
#include "sync/cycle/post_sync.h"
#include "sync/cycle/sync_guard.h"
#include "sync/lists/org_sweep.h"
#include "sync/log_targets.h"
#include "sync/nodes/auth_retry.h"
#include "sync/nodes/fan_out.h"

namespace kestro::sync {
namespace {

// The sign-in a cycle runs for; none (logged) while the user has paused sync or nobody is
// signed in, and the cycle is skipped.
std::optional<authorization::StoredAuth> cycle_sign_in(state::AppState& state) {
  std::optional<authorization::StoredAuth> auth = state.get_current_auth();
  if (state.sync_paused().load()) {
    KESTRO_LOG_DEBUG(kSyncTarget, "Skipping sync - paused by user");
    return std::nullopt;
  }
  if (!auth) KESTRO_LOG_DEBUG(kSyncTarget, "Skipping sync - not logged in");
  return auth;
}

}  // namespace

void run_sync_cycle(const app::AppHandle& app, const SyncCycleServices& services) {
  KESTRO_LOG_DEBUG(kSyncTarget, "Sync timer tick");
  state::AppState& state = app.state();
  const std::optional<authorization::StoredAuth> auth = cycle_sign_in(state);
  if (!auth) return;
  sync_logged_in_user(app, state, *auth, services);
}

void run_claimed_sync_cycle(const app::AppHandle& app, const SyncCycleServices& services) {
  // Taken over first, so that every way out below clears the caller's mark.
  SyncGuard guard = SyncGuard::adopt(app);
  KESTRO_LOG_DEBUG(kSyncTarget, "Manual sync requested");
  state::AppState& state = app.state();
  const std::optional<authorization::StoredAuth> auth = cycle_sign_in(state);
  if (!auth) return;
  sync_logged_in_user(app, state, *auth, services, std::move(guard));
}

void sync_logged_in_user(const app::AppHandle& app, state::AppState& state,
                         const authorization::StoredAuth& auth, const SyncCycleServices& services) {
  // Claimed before anything else: a cycle that is not going to run must not stop the polls
  // of the one that is.
  std::optional<SyncGuard> guard = SyncGuard::acquire(app);
  if (!guard) {
    KESTRO_LOG_DEBUG(kSyncTarget, "Skipping sync - already in progress");
    return;
  }
  sync_logged_in_user(app, state, auth, services, std::move(*guard));
}

void sync_logged_in_user(const app::AppHandle& app, state::AppState& state,
                         const authorization::StoredAuth& auth, const SyncCycleServices& services,
                         [[maybe_unused]] SyncGuard guard) {
  // `guard` is held to the end: its release clears the mark and announces it.

  state.cancel_long_poll_tasks();
  state.cancel_events_poll();

  const time::SteadyTime started_at = app.clock().steady_now();
  const std::string cycle_stamp = time::format_db_timestamp(app.clock().utc_now());
  (void)app.emit_event(kSyncStatusChangedEvent);  // a frontend that missed it re-reads later

  log::Span span(log::Level::Info, kSyncTarget, "sync_logged_in_user");
  const std::string sweep_cutoff = time::format_rfc3339(app.clock().utc_now());
  std::string access_token = auth.auth_token;

  ListPhaseResults lists = run_list_steps(app, access_token);
  // A list the service refused for the token asks for a new one, as every call that meets that
  // refusal does, and the lists run once more with it. Without this a sign-in whose token died
  // while the database was still empty (no container for the node syncs to refresh it) stayed
  // signed in and synced nothing.
  if (lists.orgs.auth_error || lists.workspaces.auth_error || lists.shares.auth_error) {
    if (std::optional<std::string> token = retry_sync_after_auth_error(app, access_token)) {
      access_token = std::move(*token);
      lists = run_list_steps(app, access_token);
    }
  }
  // A list that could not be read leaves the mirror incomplete (its containers may be missing)
  // until a cycle reads all three.
  state.container_state().set_mirror_incomplete(
      state::ContainerState::kAccountLists,
      !lists.orgs.succeeded || !lists.workspaces.succeeded || !lists.shares.succeeded);
  // The cycle's outcome for the frontend: the first failure met, none when every step worked.
  std::optional<std::string> failure;
  for (const ListStepResult* step : {&lists.orgs, &lists.workspaces, &lists.shares}) {
    if (!failure && step->failure) failure = step->failure;
  }

  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_ERROR(kSyncTarget, "Database pool not initialized \u2014 skipping sync");
    return;
  }
  sweep_after_list_steps(connection->get(), sweep_cutoff, lists);
  state.container_state().seed_container_hierarchy(connection->get());
  state.container_state().seed_paused_orgs(connection->get());

  db::PooledConnection node_connection = std::move(*connection);
  connection.reset();
  std::vector<NodeSyncTaskOutput> outputs =
      run_node_syncs(app, std::move(node_connection), access_token);

  connection = state.get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_ERROR(kSyncTarget, "Database pool not initialized \u2014 skipping post-sync");
    return;
  }
  std::optional<std::string> node_failure = apply_node_sync_results(
      app, std::move(outputs), connection->get(), access_token, sweep_cutoff, cycle_stamp);
  if (!failure) failure = std::move(node_failure);
  reconcile_org_visibility(state.container_state(), connection->get());

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().steady_now() - started_at);
  KESTRO_LOG_INFO(kSyncTarget, "Sync cycle completed",
                  log::field("duration_ms", static_cast<std::int64_t>(elapsed.count())));
  // Dropped like the status events. A failed cycle carries its failure, so that the screen
  // that asked for it does not report success.
  (void)app.emit_event(kSyncCompleteEvent,
                       failure ? std::optional(json::Value(*failure)) : std::nullopt);

  run_post_sync_steps(app, services, connection->get(), cycle_stamp);
  // What the cycle's listings and fetching threads used goes back to the system.
  runtime::return_freed_memory();
  // The connection goes back to the pool, the span closes and the guard clears the mark, in
  // that order (reverse declaration).
}

}  // namespace kestro::sync
