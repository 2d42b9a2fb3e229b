/*
 * Picks the containers to be polled and hands them to one task. `start_long_poll_tasks` reads the
 * joined ids, drops those the container state blocks and spawns `run_long_polls` with the rest, so
 * the selection is fixed until the next start. `long_poll_send_tick` is the rounding that the
 * driver applies to its cooldowns.
 */
#include "sync/polls/long_poll.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "sync/lists/joined_ids.h"
#include "sync/log_targets.h"
#include "sync/nodes/node_container.h"
#include "sync/polls/long_poll_driver.h"

namespace kestro::sync {
namespace {

// "workspace" or "share", the `label` field of the log lines.
std::string_view label_of(const ContainerKind& container) {
  return node_container(container.type).container_type;
}

}  // namespace

// Rounds up to a multiple of the 5 s tick: 12 s leaves a rest of 2 s and becomes 15 s, while 15 s
// stays as it is.
time::SteadyTime long_poll_send_tick(time::SteadyTime earliest) {
  const time::Duration tick = kLongPollSendTick;
  const time::Duration since_epoch = earliest.time_since_epoch();
  time::Duration rest = since_epoch % tick;
  // The remainder of a negative time is negative in C++: for -3 s it is -3 s, corrected to 2 s,
  // which gives 0 s as the next tick.
  if (rest < time::Duration::zero()) rest += tick;
  return rest == time::Duration::zero() ? earliest : earliest + (tick - rest);
}

void start_long_poll_tasks(const app::AppHandle& app,
                           std::shared_ptr<state::LastActivityMap> last_activity,
                           runtime::CancellationToken token) {
  state::AppState& state = app.state();
  std::vector<std::string> workspaces;
  std::vector<std::string> shares;
  {
    // Held only for this block, so the connection is back in the pool before the task is spawned.
    std::optional<db::PooledConnection> connection = state.get_pooled_connection();
    if (!connection) {
      KESTRO_LOG_WARN(kLongPollTarget, "No DB connection available; skipping long-poll start");
      return;
    }
    // A failed query counts as an empty list, so the other kind is still polled.
    workspaces = load_joined_workspace_ids(connection->get()).value_or(std::vector<std::string>{});
    shares = load_joined_share_ids(connection->get()).value_or(std::vector<std::string>{});
  }
  KESTRO_LOG_INFO(kLongPollTarget, "Starting long-poll tasks",
                  log::field("workspaces", workspaces.size()), log::field("shares", shares.size()));

  const state::ContainerState& gates = state.container_state();
  std::vector<ContainerKind> containers;
  for (std::string& id : workspaces) {
    if (!gates.is_workspace_sync_allowed(id)) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Skipping long-poll \u2014 container state blocked",
                       log::field("ws_id", id));
      continue;
    }
    containers.push_back(ContainerKind::workspace(std::move(id)));
  }
  for (std::string& id : shares) {
    if (!gates.is_share_sync_allowed(id)) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Skipping long-poll \u2014 container state blocked",
                       log::field("share_id", id));
      continue;
    }
    containers.push_back(ContainerKind::share(std::move(id)));
  }
  if (containers.empty()) return;

  Status spawned = app.tasks().spawn("long-polls", [app, containers, last_activity, token] {
    run_long_polls(app, containers, last_activity, token);
  });
  // One task serves all containers, so its failure is logged once for each of them.
  if (!spawned) {
    for (const ContainerKind& container : containers) {
      KESTRO_LOG_ERROR(kLongPollTarget, "Failed to start long-poll task",
                       log::field("container_id", container.id),
                       log::field("label", label_of(container)),
                       log::field("error", spawned.error()));
    }
  }
}

}  // namespace kestro::sync
