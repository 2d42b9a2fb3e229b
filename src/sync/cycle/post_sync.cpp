#include "sync/cycle/post_sync.h"

#include <string>
#include <utility>

#include "core/log/log.h"
#include "state/last_activity.h"
#include "sync/cycle/initial_sync_marker.h"
#include "sync/lists/credits.h"
#include "sync/log_targets.h"
#include "sync/polls/events_poll.h"
#include "sync/polls/long_poll.h"
#include "vfs/file_provider/icons.h"
#include "vfs/file_provider/signals.h"

namespace kestro::sync {

void start_folder_icon_task(const app::AppHandle& app, const SyncCycleServices& services) {
  vfs::file_provider::IconEnvironment env;
  env.domain = app.domain();
  env.setter = services.icon_setter;
  env.retry_delays = services.icon_retry_delays;
  env.stop = app.shutdown_token();
  // The handle's copy keeps the state alive for the whole run.
  Status spawned = app.tasks().spawn("folder-icons", [app, env = std::move(env)] {
    vfs::file_provider::icon_thread_main(app.state(), env);
  });
  if (!spawned) {
    KESTRO_LOG_WARN(kSyncTarget, "Failed to start folder icon thread",
                    log::field("error", spawned.error()));
  }
}

namespace {

// The containers whose mirror is incomplete, for the log ("lists" for the account's lists).
std::string incomplete_text(const state::ContainerState& containers) {
  std::string text;
  for (const state::ContainerKey& key : containers.incomplete_mirrors()) {
    if (!text.empty()) text += ", ";
    switch (key.kind) {
      case state::ContainerKind::Workspace:
        text += "workspace " + key.id;
        break;
      case state::ContainerKind::Share:
        text += "share " + key.id;
        break;
      case state::ContainerKind::Org:
        text += key == state::ContainerState::kAccountLists ? "lists" : "org " + key.id;
        break;
    }
  }
  return text;
}

}  // namespace

void run_post_sync_steps(const app::AppHandle& app, const SyncCycleServices& services,
                         db::Connection& connection, std::string_view cycle_stamp) {
  state::AppState& state = app.state();

  sync_credit_usage(app);
  // The extension offers file contents once the mirror is whole; a cycle that left a part of
  // the account unlisted leaves the marker to the cycle that lists it.
  if (state.container_state().is_mirror_incomplete()) {
    KESTRO_LOG_INFO(kSyncTarget, "Mirror incomplete, initial_sync_complete not written",
                    log::field("incomplete", incomplete_text(state.container_state())));
  } else {
    write_initial_sync_marker(app.app_group_container());
  }
  vfs::file_provider::signal_file_provider_changes(app.domain());
  start_folder_icon_task(app, services);

  state::seed_last_activity_map(*state.last_activity(), cycle_stamp, connection);
  start_long_poll_tasks(app, state.last_activity(), state.renew_long_poll_token());

  // The restarted events poll looks for events from the start of this cycle on.
  state.set_last_event_timestamp(std::string(cycle_stamp));
  Status started = start_events_poll_loop(app, state.renew_events_poll_token());
  if (!started) {
    KESTRO_LOG_ERROR(kSyncTarget, "Failed to start events poll loop",
                     log::field("error", started.error()));
  }
}

}  // namespace kestro::sync
