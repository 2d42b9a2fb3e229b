#include "sync/polls/targeted_sync.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/freed_memory.h"
#include "core/time/format.h"
#include "jobs/mutations/pending_set.h"
#include "state/container_state.h"
#include "sync/lists/joined_ids.h"
#include "sync/log_targets.h"
#include "sync/nodes/auth_retry.h"
#include "sync/nodes/mirror_completeness.h"
#include "sync/nodes/node_container.h"
#include "sync/nodes/node_sync.h"
#include "sync/nodes/stale_nodes.h"
#include "sync/writers/listing_scope.h"
#include "vfs/file_provider/signals.h"

namespace kestro::sync {
namespace {

bool sync_allowed(const app::AppHandle& app, const ContainerKind& container) {
  const state::ContainerState& gates = app.state().container_state();
  return container.is_workspace() ? gates.is_workspace_sync_allowed(container.id)
                                  : gates.is_share_sync_allowed(container.id);
}

// Whether the container is stored as joined. A storage event can name a container the account
// does not hold (left, or not listed yet): walking it would store nodes below no container row,
// which no sweep ever removes. A failed query does not hold the sync back.
bool stored_as_joined(db::Connection& connection, const ContainerKind& container) {
  Result<std::vector<std::string>> joined = container.is_workspace()
                                                ? load_joined_workspace_ids(connection)
                                                : load_joined_share_ids(connection);
  if (!joined) return true;
  return std::find(joined->begin(), joined->end(), container.id) != joined->end();
}

}  // namespace

void run_container_node_pass(const app::AppHandle& app, db::Connection& connection,
                             std::string_view access_token, const ContainerKind& container,
                             std::string_view sweep_cutoff, std::string_view activity_stamp) {
  const NodeContainer& kind = node_container(container.type);
  NodeSyncOutcome outcome = sync_container_nodes(kind, app, access_token, connection, container.id);
  if (outcome.auth_error) {
    // The new token serves this rerun only; the caller keeps its own for later passes.
    if (std::optional<std::string> token = retry_sync_after_auth_error(app, access_token)) {
      outcome = sync_container_nodes(kind, app, *token, connection, container.id);
    }
  }

  const state::ContainerKey key = container_key(container);
  note_mirror_completeness(app, container, outcome);
  if (outcome.billing_error) {
    app.state().container_state().set_container_billing_error(key, *outcome.billing_error);
  } else if (outcome.listing_complete) {
    // Also one set while this pass ran (a cycle's node sync of the same container).
    app.state().container_state().set_container_billing_error(key, std::nullopt);
  }

  if (outcome.listing_complete) {
    const WriterEnvironment env{app.domain(), app.clock()};
    sweep_stale_nodes(kind, connection, container.id, sweep_cutoff, *outcome.pending_set, env);
    update_sync_activity(kind, connection, container.id, activity_stamp);
  }
  mutations::confirm_pushed_mutations(*outcome.pending_set, connection, outcome.listing_complete);
}

void run_targeted_sync(const app::AppHandle& app, const ContainerKind& container) {
  state::AppState& state = app.state();
  const std::optional<std::string> token = current_auth_token(app);
  if (!token) {
    KESTRO_LOG_WARN(kLongPollTarget, "Not logged in; skipping targeted sync");
    return;
  }
  if (state.is_syncing().load()) {
    KESTRO_LOG_DEBUG(kLongPollTarget, "Skipping targeted sync \u2014 full sync in progress",
                     log::field("container_id", container.id));
    return;
  }
  if (!sync_allowed(app, container)) {
    KESTRO_LOG_DEBUG(kLongPollTarget, "Skipping targeted sync \u2014 container state blocked",
                     log::field("container_id", container.id));
    return;
  }
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_WARN(kLongPollTarget, "No DB connection for targeted sync");
    return;
  }
  if (!stored_as_joined(connection->get(), container)) {
    KESTRO_LOG_DEBUG(kLongPollTarget, "Skipping targeted sync \u2014 container not joined",
                     log::field("container_id", container.id));
    return;
  }

  const std::string sweep_cutoff = time::format_rfc3339(app.clock().utc_now());
  const std::string activity_stamp = time::format_db_timestamp(app.clock().utc_now());
  run_container_node_pass(app, connection->get(), *token, container, sweep_cutoff, activity_stamp);

  (void)app.emit_event("sync-complete");
  vfs::file_provider::signal_file_provider_changes(app.domain());
  // What the container's listings used goes back to the system, after the signal so that the
  // extension hears of the changes first.
  runtime::return_freed_memory();
  KESTRO_LOG_INFO(kLongPollTarget, "Targeted sync completed",
                  log::field("container_id", container.id),
                  log::field("label", node_container(container.type).container_type));
}

}  // namespace kestro::sync
