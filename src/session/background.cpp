/*
 * Wires one pair of wake-up notifiers into up to three long-lived tasks and hands these to the
 * application's task runner. The connectivity monitor and the mutation task receive both
 * notifiers; the upload task receives only its own, which also goes into the state record so that
 * other code can wake uploads through it. The public function guards this wiring with the handle's
 * once-flag.
 */
#include "session/background.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/notify.h"
#include "kestro/connectivity/connectivity_monitor.h"

namespace kestro::session {
namespace {

void spawn_or_log(const app::AppHandle& app, std::string name, std::function<void()> task) {
  if (Status started = app.tasks().spawn(std::move(name), std::move(task)); !started) {
    KESTRO_LOG_ERROR(kLibTarget, "Failed to start background task",
                     log::field("error", started.error()));
  }
}

void start_background_processors(const app::AppHandle& app) {
  KESTRO_LOG_INFO(kLibTarget, "Starting macOS MutationProcessor and UploadProcessor");
  auto mutation_notify = std::make_shared<runtime::Notify>();
  auto upload_notify = std::make_shared<runtime::Notify>();
  state::AppState& state = app.state();
  // Stored before the tasks are spawned, so an early notify_upload_processor call finds a notifier
  // instead of doing nothing.
  state.set_upload_notify(upload_notify);

  // The handle and the notifiers are captured by value because the task outlives this function.
  spawn_or_log(app, "connectivity", [app, mutation_notify, upload_notify] {
    connectivity::ConnectivityMonitor monitor;
    monitor.online = app.state().online();
    monitor.mutation_notify = mutation_notify;
    monitor.upload_notify = upload_notify;
    monitor.on_change = [app](bool /*online*/) {
      // Nobody listening is fine: the status is read again when the frontend asks.
      (void)app.emit_event("sync-status-changed");
    };
    connectivity::run_connectivity_monitor(monitor, app.api(), app.clock(), app.shutdown_token());
  });

  if (app.hooks().run_mutation_processor) {
    spawn_or_log(app, "mutations", [app, mutation_notify, upload_notify] {
      app.hooks().run_mutation_processor(
          app, app::MutationProcessorStart{mutation_notify, upload_notify, app.state().online(),
                                           app.shutdown_token()});
    });
  }
  if (app.hooks().run_upload_processor) {
    spawn_or_log(app, "uploads", [app, upload_notify] {
      app.hooks().run_upload_processor(
          app, app::UploadProcessorStart{upload_notify, app.state().online(), kUploadBatchSize,
                                         app.shutdown_token()});
    });
  }
}

}  // namespace

// A caller that arrives during the first start waits in call_once until it ends, so the spawns
// have been attempted when it returns.
void start_background_processors_once(const app::AppHandle& app) {
  std::call_once(app.background_start_once(), [&] { start_background_processors(app); });
}

}  // namespace kestro::session
