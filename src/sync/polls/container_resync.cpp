/*
 * Brings the stored set of joined containers in line with the service and starts work for those
 * that appeared. `resync_containers` takes a snapshot of the known ids, refreshes both lists,
 * sweeps stale rows and takes a second snapshot; the difference between the two decides which
 * containers get a node pass. A single cut-off, taken before the list steps, serves the container
 * sweeps and the node passes alike. The old long polls are cancelled before the first change, and
 * new ones start only once the last-activity map has been seeded.
 */
#include "sync/polls/container_resync.h"

#include <optional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/time/format.h"
#include "state/last_activity.h"
#include "sync/lists/container_sweep.h"
#include "sync/lists/joined_ids.h"
#include "sync/lists/list_steps.h"
#include "sync/log_targets.h"
#include "sync/nodes/auth_retry.h"
#include "sync/polls/long_poll.h"
#include "sync/polls/quoted_list.h"
#include "sync/polls/targeted_sync.h"
#include "vfs/file_provider/signals.h"

namespace kestro::sync {
namespace {

// A failed query and an empty table look the same here. In the `before` snapshot that makes each
// container stored afterwards count as new; in the `after` snapshot it makes none count as new.
std::set<std::string> as_set(Result<std::vector<std::string>> ids) {
  std::set<std::string> out;
  if (ids) out.insert(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  return out;
}

// Reports additions only: before {a, b} and after {b, c} gives {c}, and the vanished a is not
// mentioned. Walking a set makes the result sorted by id.
std::vector<std::string> added(const std::set<std::string>& before,
                               const std::set<std::string>& after) {
  std::vector<std::string> out;
  for (const std::string& id : after) {
    if (!before.contains(id)) out.push_back(id);
  }
  return out;
}

}  // namespace

KnownContainerIds load_known_container_ids(db::Connection& connection) {
  KnownContainerIds known;
  known.workspaces = as_set(load_joined_workspace_ids(connection));
  known.shares = as_set(load_joined_share_ids(connection));
  return known;
}

void resync_containers(const app::AppHandle& app) {
  state::AppState& state = app.state();
  const std::optional<std::string> token = current_auth_token(app);
  if (!token) {
    KESTRO_LOG_WARN(kEventsPollTarget, "Not logged in; skipping container resync");
    return;
  }
  if (state.is_syncing().load()) {
    KESTRO_LOG_DEBUG(kEventsPollTarget, "Skipping container resync \u2014 full sync in progress");
    return;
  }
  std::optional<db::PooledConnection> pooled = state.get_pooled_connection();
  if (!pooled) {
    KESTRO_LOG_WARN(kEventsPollTarget, "No DB connection for container resync");
    return;
  }
  db::Connection& connection = pooled->get();
  const time::Clock& clock = app.clock();

  state.cancel_long_poll_tasks();
  // Must be read before the list steps: a snapshot taken after them would already hold the newly
  // joined containers, and those would get no node pass.
  const KnownContainerIds before = load_known_container_ids(connection);
  const std::string sweep_cutoff = time::format_rfc3339(clock.utc_now());

  const ListStepResult workspaces = sync_workspaces(app.api(), *token, connection, clock);
  const ListStepResult shares = sync_shares(app.api(), *token, connection, clock);
  // A list that could not be fetched says nothing about which containers are gone, so its kind is
  // not swept. Workspaces and shares are judged separately.
  if (workspaces.succeeded) {
    // Rows the list named but could not refresh are kept out of the sweep.
    sweep_stale_workspaces(
        connection, query_stale_workspace_ids(connection, sweep_cutoff, workspaces.failed_ids));
  }
  if (shares.succeeded) {
    sweep_stale_shares(connection,
                       query_stale_share_ids(connection, sweep_cutoff, shares.failed_ids));
  }
  // Reseeded after the sweeps and before the gates are asked below, so that new containers are
  // judged by the rows just stored.
  state.container_state().seed_container_hierarchy(connection);
  state.container_state().seed_paused_orgs(connection);

  const KnownContainerIds after = load_known_container_ids(connection);
  const std::vector<std::string> new_workspaces = added(before.workspaces, after.workspaces);
  const std::vector<std::string> new_shares = added(before.shares, after.shares);
  if (!new_workspaces.empty() || !new_shares.empty()) {
    KESTRO_LOG_INFO(kEventsPollTarget, "Syncing nodes for new containers",
                    log::field("new_workspaces", quoted_list(new_workspaces)),
                    log::field("new_shares", quoted_list(new_shares)));
  }

  // In the database time form, unlike the RFC 3339 cut-off; the two strings are not
  // interchangeable.
  const std::string activity_stamp = time::format_db_timestamp(clock.utc_now());
  const state::ContainerState& gates = state.container_state();
  for (const std::string& id : new_workspaces) {
    if (!gates.is_workspace_sync_allowed(id)) {
      KESTRO_LOG_DEBUG(kEventsPollTarget,
                       "Skipping new workspace node sync \u2014 container state blocked",
                       log::field("ws_id", id));
      continue;
    }
    run_container_node_pass(app, connection, *token, ContainerKind::workspace(id), sweep_cutoff,
                            activity_stamp);
  }
  for (const std::string& id : new_shares) {
    if (!gates.is_share_sync_allowed(id)) {
      KESTRO_LOG_DEBUG(kEventsPollTarget,
                       "Skipping new share node sync \u2014 container state blocked",
                       log::field("share_id", id));
      continue;
    }
    run_container_node_pass(app, connection, *token, ContainerKind::share(id), sweep_cutoff,
                            activity_stamp);
  }

  // Has to come before the long polls start, since each poll sends the marker it finds in this
  // map.
  state::seed_last_activity_map(*state.last_activity(), activity_stamp, connection);
  // The long-poll start takes a pooled connection of its own; this one stays held meanwhile.
  start_long_poll_tasks(app, state.last_activity(), state.renew_long_poll_token());

  (void)app.emit_event("sync-complete");
  vfs::file_provider::signal_file_provider_changes(app.domain());
  KESTRO_LOG_INFO(kEventsPollTarget, "Container resync completed");
}

}  // namespace kestro::sync
