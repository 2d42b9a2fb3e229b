#include "sync/cycle/follow_up.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/log/log.h"
#include "sync/log_targets.h"
#include "vfs/file_provider/registration.h"

namespace kestro::sync {
namespace {

bool marker_present(const app::AppHandle& app) {
  const std::optional<std::filesystem::path> container = app.app_group_container();
  if (!container) return true;  // no marker to wait for: nothing tells a first mirror apart
  std::error_code ec;
  return std::filesystem::exists(*container / vfs::file_provider::kInitialSyncCompleteFile, ec);
}

// Whether another cycle may run: signed in, not paused, not shutting down.
bool may_go_on(const app::AppHandle& app) {
  state::AppState& state = app.state();
  return !app.shutdown_token().is_cancelled() && !state.sync_paused().load() &&
         state.get_current_auth().has_value();
}

// Waits `delay`; false when the application shuts down meanwhile or the cycle may not run.
bool pause(const app::AppHandle& app, std::chrono::seconds delay) {
  if (app.clock().sleep_for(delay, app.shutdown_token()) == time::SleepResult::Cancelled) {
    return false;
  }
  return may_go_on(app);
}

}  // namespace

void run_sync_cycle_until_whole(const app::AppHandle& app, const SyncCycleServices& services) {
  // A follow-up lists the whole account again after the first cycle, so it confirms a first
  // mirror as well.
  bool confirmed = marker_present(app);
  run_sync_cycle(app, services);
  std::chrono::seconds delay = kFirstFollowUp;
  while (may_go_on(app)) {
    const bool incomplete = app.state().container_state().is_mirror_incomplete();
    if (!incomplete && confirmed) {
      // Said only here: who waits for the mirror to settle learns that no cycle of this work
      // is still to come (the marker alone is written before the follow-up is decided).
      KESTRO_LOG_INFO(kSyncTarget, "Mirror whole, no follow-up due");
      return;
    }
    const std::chrono::seconds wait = incomplete ? delay : kFirstFollowUp;
    KESTRO_LOG_INFO(kSyncTarget,
                    incomplete ? "Mirror incomplete, syncing again"
                               : "First mirror complete, syncing once more",
                    log::field("delay_s", static_cast<std::int64_t>(wait.count())));
    if (!pause(app, wait)) return;
    run_sync_cycle(app, services);
    confirmed = true;
    if (incomplete) delay = std::min(delay * 2, kLongestFollowUp);
  }
}

}  // namespace kestro::sync
