// The node-sync phase of a sync cycle: the node sync of every joined workspace and share that
// the container state allows, at most `MAX_CONCURRENT_NODE_SYNCS` at once, and the handling of
// their outcomes.
//
// `run_node_syncs` clears every billing error, reads the joined workspaces and shares with the
// cycle's connection, keeps those the container gates allow, hands the connection back to the
// pool, and runs one task per container (workspaces first, then shares, each in list order;
// tasks start in that order as slots free up). All tasks hand their listings to one
// `ListingWriter` on a pooled connection of its own, so they never compete for the database's
// write lock among themselves. Each task takes a pooled connection of its own (for its reads);
// a task that finds no pool (signed out meanwhile) gives no output, and such a container
// counts as not synced. The outputs come back in the order the tasks ended.
//
// `apply_node_sync_results` refreshes the token once when any outcome has an authentication
// error and, with a new token, runs those containers once more one after another on its own
// connection (workspaces, then shares). Then, per container (workspaces, then shares): a billing
// error is stored in the container state; a complete listing clears it, sweeps the stale nodes
// against the cycle's cut-off, and (after the confirmation) stamps `last_sync_activity` with the
// cycle's stamp; the pushed mutations are confirmed in every case. It answers the phase's
// failure for the cycle's outcome: `kNodeSyncAuthFailure` when a container's authentication
// failed again or could not be retried, else none.
//
// Log targets "kestro_desktop_lib::sync::workspace" and "...::share". Threads: the cycle's
// thread; the node syncs run on worker threads of a task group, which both calls wait for.
// Neither fails: every failure is logged by the step that meets it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "db/pool/db_pool.h"
#include "db/sqlite/connection.h"
#include "sync/nodes/container_kind.h"
#include "sync/nodes/node_sync.h"

namespace kestro::sync {

inline constexpr std::size_t MAX_CONCURRENT_NODE_SYNCS = 6;

inline constexpr std::string_view kNodeSyncAuthFailure =
    "Failed to sync files: the service refused the sign-in";

struct NodeSyncTaskOutput {
  ContainerKind container;
  NodeSyncOutcome outcome;
};

// The body of one task: a pooled connection, then the container's node sync, writing through
// `writer` when one is given (else through its own). None when there is no pool to take a
// connection from.
std::optional<NodeSyncTaskOutput> run_node_sync_task(const app::AppHandle& app,
                                                     std::string_view access_token,
                                                     ContainerKind container,
                                                     ListingWriter* writer = nullptr);

// `connection` is the cycle's; it goes back to the pool before the first task starts.
std::vector<NodeSyncTaskOutput> run_node_syncs(const app::AppHandle& app,
                                               db::PooledConnection connection,
                                               std::string_view access_token);

std::optional<std::string> apply_node_sync_results(
    const app::AppHandle& app, std::vector<NodeSyncTaskOutput> outputs, db::Connection& connection,
    std::string_view access_token, std::string_view sweep_cutoff, std::string_view cycle_stamp);

}  // namespace kestro::sync
