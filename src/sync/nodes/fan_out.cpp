/*
 * Runs the node syncs of a cycle in parallel and then handles their outcomes one at a time.
 * run_node_syncs picks the containers, spawns a task for each and collects what the tasks return;
 * apply_node_sync_results takes those outputs, reruns the ones with an authentication error, and
 * passes each to handle_outcome. The tasks share one listing writer, while the later handling and
 * the reruns use the connection given by the caller. Billing errors and completeness marks live in
 * the application's container state.
 */
#include "sync/nodes/fan_out.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "core/log/span.h"
#include "core/runtime/task_group.h"
#include "sync/lists/joined_ids.h"
#include "sync/nodes/auth_retry.h"
#include "sync/nodes/mirror_completeness.h"
#include "sync/nodes/stale_nodes.h"
#include "sync/writers/listing_scope.h"

namespace kestro::sync {
namespace {

// The joined containers of one kind that the container gates allow, in list order.
std::vector<ContainerKind> allowed_containers(const app::AppHandle& app, db::Connection& connection,
                                              ContainerKind::Type type) {
  const NodeContainer& container = node_container(type);
  const bool workspace = type == ContainerKind::Type::Workspace;
  Result<std::vector<std::string>> ids =
      workspace ? load_joined_workspace_ids(connection) : load_joined_share_ids(connection);
  std::vector<ContainerKind> kept;
  // A failed query yields an empty list, so the other kind of container can still be synced.
  if (!ids) {
    KESTRO_LOG_ERROR(container.log_target,
                     workspace ? "Failed to query workspaces from database"
                               : "Failed to query shares from database",
                     log::field("error", ids.error()));
    return kept;
  }
  const state::ContainerState& gates = app.state().container_state();
  for (std::string& id : *ids) {
    const bool allowed =
        workspace ? gates.is_workspace_sync_allowed(id) : gates.is_share_sync_allowed(id);
    if (allowed) {
      // The id is moved only on this branch; the log lines of the other two still read it.
      kept.push_back(ContainerKind{type, std::move(id)});
    } else if (workspace) {
      KESTRO_LOG_DEBUG(container.log_target,
                       "Skipping workspace node sync \u2014 container state blocked",
                       log::field("workspace_id", id));
    } else {
      KESTRO_LOG_DEBUG(container.log_target,
                       "Skipping share node sync \u2014 container state blocked",
                       log::field("share_id", id));
    }
  }
  return kept;
}

// Records one final outcome, so it has to run after any rerun. The order matters: the sweep gets
// the pending set first, the confirmation follows, and the activity stamp comes last. The pending
// set is dereferenced even for an incomplete listing, so every outcome must carry one.
void handle_outcome(const app::AppHandle& app, const NodeSyncTaskOutput& output,
                    db::Connection& connection, std::string_view sweep_cutoff,
                    std::string_view cycle_stamp) {
  const NodeContainer& container = node_container(output.container.type);
  const NodeSyncOutcome& outcome = output.outcome;
  if (outcome.billing_error) {
    // A billing error takes precedence over a complete listing. With neither, the stored value is
    // left alone, because an incomplete listing does not show that the container is in order.
    app.state().container_state().set_container_billing_error(container_key(output.container),
                                                              *outcome.billing_error);
  } else if (outcome.listing_complete) {
    // Also drops an error another part of the system set while the node syncs ran.
    app.state().container_state().set_container_billing_error(container_key(output.container),
                                                              std::nullopt);
  }
  note_mirror_completeness(app, output.container, outcome);
  const WriterEnvironment env{app.domain(), app.clock()};
  // Only a complete listing can prove a node gone; after a partial one, nodes that were merely not
  // reached would look stale.
  if (outcome.listing_complete) {
    sweep_stale_nodes(container, connection, output.container.id, sweep_cutoff,
                      *outcome.pending_set, env);
  }
  mutations::confirm_pushed_mutations(*outcome.pending_set, connection, outcome.listing_complete);
  if (outcome.listing_complete) {
    update_sync_activity(container, connection, output.container.id, cycle_stamp);
  }
}

// The cycle's listing writer and the connection it writes on.
struct SharedListingWriter {
  // Members are initialised in declaration order, so the connection must stay declared before the
  // writer that is built on it. Destruction runs the other way round, and the writer is gone
  // before its connection is released.
  SharedListingWriter(db::PooledConnection held, const WriterEnvironment& env)
      : connection(std::move(held)), writer(connection.get(), env) {}
  db::PooledConnection connection;
  ListingWriter writer;
};

}  // namespace

std::optional<NodeSyncTaskOutput> run_node_sync_task(const app::AppHandle& app,
                                                     std::string_view access_token,
                                                     ContainerKind container,
                                                     ListingWriter* writer) {
  // The cycle's span belongs to the cycle's thread; the task opens its own of the same name.
  log::Span span(log::Level::Info, kSyncTarget, "sync_logged_in_user");
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_WARN(kNodeSyncTarget, "No database connection, node sync skipped",
                    log::field("container", to_string(container)));
    return std::nullopt;
  }
  const NodeContainer& kind = node_container(container.type);
  NodeSyncOutcome outcome =
      writer != nullptr
          ? sync_container_nodes(kind, app, access_token, connection->get(), container.id, *writer)
          : sync_container_nodes(kind, app, access_token, connection->get(), container.id);
  return NodeSyncTaskOutput{std::move(container), std::move(outcome)};
}

std::vector<NodeSyncTaskOutput> run_node_syncs(const app::AppHandle& app,
                                               db::PooledConnection connection,
                                               std::string_view access_token) {
  // Cleared before the tasks start, so an error stored later in the cycle is not wiped by this
  // call.
  app.state().container_state().clear_billing_errors();

  std::vector<ContainerKind> containers;
  {
    // Moving the connection into this inner scope ties its release to the closing brace; left in
    // the parameter, it would be held while the tasks run.
    std::optional<db::PooledConnection> held(std::move(connection));
    containers = allowed_containers(app, held->get(), ContainerKind::Type::Workspace);
    std::vector<ContainerKind> shares =
        allowed_containers(app, held->get(), ContainerKind::Type::Share);
    containers.insert(containers.end(), std::make_move_iterator(shares.begin()),
                      std::make_move_iterator(shares.end()));
  }  // the cycle's connection is back in the pool before any task takes one

  std::vector<NodeSyncTaskOutput> outputs;
  if (containers.empty()) return outputs;

  // One writer for every listing of the cycle's node syncs, on a connection of its own; without
  // one (no free connection) each node sync writes through its own.
  std::shared_ptr<SharedListingWriter> writer;
  // Taken after the early return above, so a cycle with no allowed container does not occupy a
  // connection for writing.
  if (std::optional<db::PooledConnection> own = app.state().get_pooled_connection()) {
    writer = std::make_shared<SharedListingWriter>(std::move(*own),
                                                   WriterEnvironment{app.domain(), app.clock()});
  }

  using TaskResult = std::optional<NodeSyncTaskOutput>;
  runtime::TaskGroup<TaskResult> group(MAX_CONCURRENT_NODE_SYNCS, app.shutdown_token(),
                                       "node-sync");
  // The tasks run on other threads and need an owned string to copy, not a view into the caller's
  // memory.
  const std::string token(access_token);
  for (ContainerKind& container : containers) {
    // Everything is captured by value. The shared pointer keeps the writer and its connection
    // alive as long as a task holds it, and the container is copied because the error log below
    // still names it.
    Status spawned = group.spawn(
        [app, token, container, writer](const runtime::CancellationToken&) -> TaskResult {
          return run_node_sync_task(app, token, container,
                                    writer != nullptr ? &writer->writer : nullptr);
        });
    // A task that could not start gives no output; the loop goes on with the remaining containers.
    if (!spawned) {
      KESTRO_LOG_ERROR(kNodeSyncTarget, "Failed to start node sync",
                       log::field("container", to_string(container)),
                       log::field("error", spawned.error()));
    }
  }
  // Two levels of optional are told apart here: an empty outer value means no task is left, an
  // empty inner one means a task had no connection. If three tasks end and one lacked a
  // connection, the loop sees three results, stores two outputs and stops at the fourth call.
  for (;;) {
    std::optional<TaskResult> result;
    try {
      result = group.next();
    } catch (...) {
      // That container counts as not synced; the others' results are still collected.
      KESTRO_LOG_ERROR(kNodeSyncTarget, "Node sync ended abnormally",
                       log::field("error", runtime::describe_current_exception()));
      continue;
    }
    if (!result) break;
    if (*result) outputs.push_back(std::move(**result));
  }
  return outputs;
}

std::optional<std::string> apply_node_sync_results(
    const app::AppHandle& app, std::vector<NodeSyncTaskOutput> outputs, db::Connection& connection,
    std::string_view access_token, std::string_view sweep_cutoff, std::string_view cycle_stamp) {
  std::vector<NodeSyncTaskOutput> workspaces;
  std::vector<NodeSyncTaskOutput> shares;
  // Splitting by kind restores the order of workspaces before shares, since outputs arrive in the
  // order the tasks ended. Within a kind that arrival order is kept.
  for (NodeSyncTaskOutput& output : outputs) {
    (output.container.is_workspace() ? workspaces : shares).push_back(std::move(output));
  }

  const auto any_auth_error = [](const std::vector<NodeSyncTaskOutput>& list) {
    for (const NodeSyncTaskOutput& output : list) {
      if (output.outcome.auth_error) return true;
    }
    return false;
  };
  if (any_auth_error(workspaces) || any_auth_error(shares)) {
    // Expects the same token the tasks ran with, as the refresh is told which token failed.
    // Without a new one the failed outcomes stay and are handled below like the others.
    if (std::optional<std::string> token = retry_sync_after_auth_error(app, access_token)) {
      // One rerun each, on this connection; an outcome that fails again stays as it is.
      for (std::vector<NodeSyncTaskOutput>* list : {&workspaces, &shares}) {
        for (NodeSyncTaskOutput& output : *list) {
          if (!output.outcome.auth_error) continue;
          // Replaces the whole outcome, so nothing of the failed attempt reaches handle_outcome.
          // No shared writer is passed, which makes the sync write through its own.
          output.outcome = sync_container_nodes(node_container(output.container.type), app, *token,
                                                connection, output.container.id);
        }
      }
    }
  }

  std::vector<state::ContainerKey> synced;
  for (const std::vector<NodeSyncTaskOutput>* list : {&workspaces, &shares}) {
    for (const NodeSyncTaskOutput& output : *list) {
      handle_outcome(app, output, connection, sweep_cutoff, cycle_stamp);
      synced.push_back(container_key(output.container));
    }
  }
  // A container this cycle did not sync (left, or blocked) no longer keeps the mirror
  // incomplete; the account's lists have their own mark, set by the cycle.
  state::ContainerState& containers = app.state().container_state();
  for (const state::ContainerKey& key : containers.incomplete_mirrors()) {
    if (key == state::ContainerState::kAccountLists) continue;
    // If A and B are marked incomplete and only A is in the synced list, B's mark is cleared and A
    // keeps what handle_outcome noted for it.
    if (std::find(synced.begin(), synced.end(), key) == synced.end()) {
      containers.set_mirror_incomplete(key, false);
    }
  }
  // Checked again because the reruns may have replaced failed outcomes; only errors that remain
  // now count.
  if (any_auth_error(workspaces) || any_auth_error(shares)) {
    return std::string(kNodeSyncAuthFailure);
  }
  return std::nullopt;
}

}  // namespace kestro::sync
