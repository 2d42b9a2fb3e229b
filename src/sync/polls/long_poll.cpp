#include "sync/polls/long_poll.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log/log.h"
#include "kestro/api/events/events_calls.h"
#include "session/token_refresh.h"
#include "sync/lists/joined_ids.h"
#include "sync/log_targets.h"
#include "sync/nodes/auth_retry.h"
#include "sync/nodes/node_container.h"
#include "sync/polls/poll_stop.h"
#include "sync/polls/targeted_sync.h"

namespace kestro::sync {
namespace {

// "workspace" or "share", the `label` field of the log lines.
std::string_view label_of(const ContainerKind& container) {
  return node_container(container.type).container_type;
}

bool has_storage_activity(const api::ActivityPollResponse& response) {
  const auto* map = std::get_if<api::ActivityMap>(&response.activity);
  return map != nullptr && map->contains("storage");
}

void spawn_task(const app::AppHandle& app, ContainerKind container,
                const std::shared_ptr<state::LastActivityMap>& last_activity,
                const runtime::CancellationToken& token) {
  const std::string name = (container.is_workspace() ? "lp-ws-" : "lp-sh-") + container.id;
  Status spawned = app.tasks().spawn(name, [app, container, last_activity, token] {
    run_long_poll_loop(app, container, last_activity, token);
  });
  if (!spawned) {
    KESTRO_LOG_ERROR(
        kLongPollTarget, "Failed to start long-poll task", log::field("container_id", container.id),
        log::field("label", label_of(container)), log::field("error", spawned.error()));
  }
}

}  // namespace

void start_long_poll_tasks(const app::AppHandle& app,
                           std::shared_ptr<state::LastActivityMap> last_activity,
                           runtime::CancellationToken token) {
  state::AppState& state = app.state();
  std::vector<std::string> workspaces;
  std::vector<std::string> shares;
  {
    std::optional<db::PooledConnection> connection = state.get_pooled_connection();
    if (!connection) {
      KESTRO_LOG_WARN(kLongPollTarget, "No DB connection available; skipping long-poll start");
      return;
    }
    workspaces = load_joined_workspace_ids(connection->get()).value_or(std::vector<std::string>{});
    shares = load_joined_share_ids(connection->get()).value_or(std::vector<std::string>{});
  }
  KESTRO_LOG_INFO(kLongPollTarget, "Starting long-poll tasks",
                  log::field("workspaces", workspaces.size()), log::field("shares", shares.size()));

  const state::ContainerState& gates = state.container_state();
  for (std::string& id : workspaces) {
    if (!gates.is_workspace_sync_allowed(id)) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Skipping long-poll \u2014 container state blocked",
                       log::field("ws_id", id));
      continue;
    }
    spawn_task(app, ContainerKind::workspace(std::move(id)), last_activity, token);
  }
  for (std::string& id : shares) {
    if (!gates.is_share_sync_allowed(id)) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Skipping long-poll \u2014 container state blocked",
                       log::field("share_id", id));
      continue;
    }
    spawn_task(app, ContainerKind::share(std::move(id)), last_activity, token);
  }
}

void run_long_poll_loop(const app::AppHandle& app, const ContainerKind& container,
                        const std::shared_ptr<state::LastActivityMap>& last_activity,
                        const runtime::CancellationToken& token) {
  const std::string_view label = label_of(container);
  const auto id_field = [&] { return log::field("container_id", container.id); };
  const auto label_field = [&] { return log::field("label", label); };
  const time::Clock& clock = app.clock();
  const PollStop stop(token, app.shutdown_token());

  KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll loop started", id_field(), label_field());
  bool retried_after_refresh = false;  // this poll follows a successful refresh
  for (;;) {
    const std::optional<std::string> access_token = current_auth_token(app);
    if (!access_token) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Not logged in; stopping long-poll", id_field(),
                       label_field());
      return;
    }
    const std::optional<std::string> marker = last_activity->get(container.id);
    const time::SteadyTime poll_started = clock.steady_now();

    Result<api::ActivityPollResponse> polled = api::poll_activity(
        app.api(), *access_token, container.id, kLongPollWaitSeconds, "storage",
        marker ? std::optional<std::string_view>(*marker) : std::nullopt, stop.token());
    if (stop.cancelled()) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll cancelled", id_field(), label_field());
      return;
    }

    const bool retrying_after_refresh = std::exchange(retried_after_refresh, false);
    bool back_off = false;
    bool idle = false;
    if (polled) {
      // The marker sent is the one the last sync (or the last answer) left; an answer that
      // reports storage activity under that same marker reports nothing new.
      const bool unchanged = polled->lastactivity && marker && *polled->lastactivity == *marker;
      if (polled->lastactivity) last_activity->set(container.id, *polled->lastactivity);
      if (has_storage_activity(*polled) && unchanged) {
        KESTRO_LOG_DEBUG(kLongPollTarget, "Storage activity under an unchanged marker; no sync",
                         id_field(), label_field());
        idle = true;
      } else if (has_storage_activity(*polled)) {
        KESTRO_LOG_INFO(kLongPollTarget, "Storage activity detected, triggering targeted sync",
                        id_field(), label_field());
        run_targeted_sync(app, container);
        // Without a marker the next answer cannot be told apart from this one.
        idle = !polled->lastactivity;
      }
    } else if (api::is_auth_poll_error(polled.error()) && retrying_after_refresh) {
      // The service refuses the token it has just issued: retrying at once would spin through
      // refreshes and polls without a pause.
      KESTRO_LOG_WARN(kLongPollTarget, "Long-poll still unauthorized after a token refresh",
                      id_field(), label_field());
      back_off = true;
    } else if (api::is_auth_poll_error(polled.error())) {
      KESTRO_LOG_WARN(kLongPollTarget, "Long-poll received 401, requesting token refresh",
                      id_field(), label_field());
      switch (session::refresh_after_unauthorized(app, *access_token)) {
        case session::RefreshOutcome::Refreshed:
        case session::RefreshOutcome::AlreadyRefreshed:
          KESTRO_LOG_INFO(kLongPollTarget, "Token refreshed, retrying long-poll", id_field(),
                          label_field());
          retried_after_refresh = true;
          continue;  // at once: no backoff, no cooldown
        case session::RefreshOutcome::Rejected:
          KESTRO_LOG_WARN(kLongPollTarget, "Auth expired, stopping long-poll", id_field(),
                          label_field());
          return;
        case session::RefreshOutcome::NetworkError:
          KESTRO_LOG_WARN(kLongPollTarget, "Token refresh failed, backing off", id_field(),
                          label_field());
          back_off = true;
          break;
      }
    } else {
      KESTRO_LOG_WARN(kLongPollTarget, "Long-poll request failed", id_field(), label_field(),
                      log::field("error", polled.error()));
      back_off = true;
    }

    // A service that answers at once with nothing new is waited out as if it had held the
    // poll for its whole wait: otherwise it drives a poll (and a sync) every cooldown.
    if (idle && clock.sleep_until(poll_started + std::chrono::seconds(kLongPollWaitSeconds),
                                  stop.token()) == time::SleepResult::Cancelled) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll cancelled while idle", id_field(),
                       label_field());
      return;
    }
    if (back_off &&
        clock.sleep_for(kLongPollErrorBackoff, stop.token()) == time::SleepResult::Cancelled) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll cancelled during error backoff", id_field(),
                       label_field());
      return;
    }
    if (clock.sleep_for(kLongPollCooldown, stop.token()) == time::SleepResult::Cancelled) {
      KESTRO_LOG_DEBUG(kLongPollTarget, "Long-poll cancelled during cooldown", id_field(),
                       label_field());
      return;
    }
  }
}

}  // namespace kestro::sync
