/*
 * Finds, announces and installs new versions, on a timer or on request. Both install paths share
 * the same steps: claim the `installing` flag, pause sync, download, then restart the program.
 * They differ in failure: the automatic path logs the error and sets sync going again, while
 * `install_update` returns the error to its caller. `UpdateServices` carries the flag and the
 * check record as shared pointers, so copies of it still see one install and one last outcome.
 */
#include "lib/updates.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "timers/timers.h"

namespace kestro::lib {
namespace {

// Claims the one install of the process; released when it goes.
class InstallFlight {
 public:
  explicit InstallFlight(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
    bool expected = false;
    // The exchange succeeds for one caller at a time: it finds false and sets true in a single
    // step, where a separate test and store could let two installs through.
    claimed_ = flag_->compare_exchange_strong(expected, true);
  }
  ~InstallFlight() {
    // A flight that lost the race must leave the flag alone, or it would release the claim of the
    // install still running.
    if (claimed_) flag_->store(false);
  }
  InstallFlight(const InstallFlight&) = delete;
  InstallFlight& operator=(const InstallFlight&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  bool claimed_ = false;
};

void pause_sync(const app::AppHandle& app) {
  app.state().sync_paused().store(true);
  app.state().stop_timer(state::TimerId::sync_timer());
}

Result<shell::Updater> build_updater(const UpdateServices& services) {
  // Calling an empty std::function would throw, so a missing factory becomes an ordinary error
  // here.
  if (!services.make_updater) return fail("Updater not available");
  return services.make_updater();
}

Status download_and_install(const shell::Updater& updater, const shell::Update& update) {
  // Progress is not reported: both callbacks do nothing.
  return updater.download_and_install(
      update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
}

void record_failure(const UpdateServices& services, const Error& error) {
  if (services.checks) services.checks->failed(error.message());
}

void record_success(const UpdateServices& services, const std::optional<shell::Update>& update) {
  if (!services.checks) return;
  // An empty value records a check that worked and found nothing newer, which is different from a
  // failed one.
  services.checks->succeeded(update ? std::optional(update_info(*update)) : std::nullopt);
}

void relaunch(const UpdateServices& services) {
  KESTRO_LOG_INFO(kUpdaterTarget, "Update installed, relaunching");
  if (services.restart) services.restart();
}

}  // namespace

// Cuts the text at fixed positions and checks only its outline, not whether the digits form a real
// date. For "2026-12-14T09:05:03.5+02:00" the zone starts at index 21, which gives "2026-12-14
// 09:05:03.5 +02:00".
std::string release_date_text(std::string_view pub_date) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (pub_date.size() < 20 || pub_date[10] != 'T') return std::string(pub_date);
  // The search starts right after the seconds, at index 19, so the hyphens of the date are not
  // taken for an offset sign.
  std::size_t zone = pub_date.find_first_of("Z+-", 19);
  if (zone == std::string_view::npos) return std::string(pub_date);
  const std::string_view date = pub_date.substr(0, 10);
  const std::string_view time_of_day = pub_date.substr(11, zone - 11);
  std::string_view offset = pub_date.substr(zone);
  if (offset == "Z" || offset == "z") offset = "+00:00";
  // Six characters is the length of "+02:00"; a shorter form such as "+0200" returns the input
  // unchanged.
  if (offset.size() != 6) return std::string(pub_date);
  return fmt::format("{} {} {}", date, time_of_day, offset);
}

commands::UpdateInfo update_info(const shell::Update& update) {
  commands::UpdateInfo info;
  info.version = update.version;
  info.body = update.notes;
  // Without a publication date the field stays unset.
  if (update.pub_date) info.date = release_date_text(*update.pub_date);
  return info;
}

void run_update_check(const app::AppHandle& app, const UpdateServices& services) {
  auto updater = build_updater(services);
  if (!updater) {
    KESTRO_LOG_DEBUG(kUpdaterTarget, "Updater not available", log::field("error", updater.error()));
    record_failure(services, updater.error());
    return;
  }
  auto checked = updater->check();
  if (!checked) {
    KESTRO_LOG_DEBUG(kUpdaterTarget, "Update check failed", log::field("error", checked.error()));
    record_failure(services, checked.error());
    return;
  }
  record_success(services, *checked);
  // Two layers are unwrapped here: the outer result says whether the check worked, the inner
  // optional whether it found an update.
  if (!*checked) {
    KESTRO_LOG_DEBUG(kUpdaterTarget, "No update available");
    return;
  }
  // Refers into `checked`, which therefore has to live until the install has ended.
  const shell::Update& update = **checked;
  KESTRO_LOG_INFO(kUpdaterTarget, "Update available, will auto-install",
                  log::field("version", update.version));
  if (Status emitted = app.emit_event("update-available", json::to_value(update_info(update)));
      !emitted) {
    KESTRO_LOG_WARN(kUpdaterTarget, "Failed to emit update-available event",
                    log::field("error", emitted.error()));
  }
  // The wait comes before the claim, so an install the user requests in this minute is not
  // refused; this path then finds the flag taken and gives way.
  if (app.clock().sleep_for(kUpdateInstallWait, app.shutdown_token()) ==
      time::SleepResult::Cancelled) {
    return;  // the application is ending
  }

  // Held until the function returns, so the steps that resume sync after a failure also run under
  // the claim and cannot undo the pause of another install.
  InstallFlight flight(services.installing);
  if (!flight.claimed()) {
    KESTRO_LOG_DEBUG(kUpdaterTarget, "Update already in progress");
    return;
  }
  if (services.notify) {
    // A notification that cannot be shown changes nothing.
    (void)services.notify(
        kUpdateNotificationTitle,
        fmt::format("Updating to version {} — the app will restart shortly.", update.version));
  }
  // Comes after the claim, so a run that gives way leaves sync as it was.
  pause_sync(app);
  KESTRO_LOG_INFO(kUpdaterTarget, "Downloading and installing update",
                  log::field("version", update.version));
  Status installed = download_and_install(*updater, update);
  if (installed) {
    relaunch(services);
    return;
  }
  KESTRO_LOG_ERROR(kUpdaterTarget, "Auto-update download/install failed",
                   log::field("error", installed.error()));
  app.state().sync_paused().store(false);
  // Without a sign-in there is no session to sync, so the timer stays stopped.
  if (app.state().get_current_auth()) {
    if (Status restarted = timers::start_sync_timer(app, state::TimerId::sync_timer());
        !restarted) {
      KESTRO_LOG_WARN(kUpdaterTarget, "Failed to restart sync timer after update failure",
                      log::field("error", restarted.error()));
    }
  }
}

// With the wait inside `run_update_check`, the first automatic install begins 30 + 60 = 90 s after
// this task starts at the earliest. A shutdown during the delay ends the task without a check.
void update_check_task(const app::AppHandle& app, const UpdateServices& services) {
  if (app.clock().sleep_for(kUpdateStartDelay, app.shutdown_token()) ==
      time::SleepResult::Cancelled) {
    return;
  }
  run_update_check(app, services);
}

// Reports only and installs nothing. An empty optional means the program is up to date; errors go
// both to the record and to the caller.
Result<std::optional<commands::UpdateInfo>> check_for_update(const app::AppHandle& /*app*/,
                                                             const UpdateServices& services) {
  auto updater = build_updater(services);
  if (!updater) {
    record_failure(services, updater.error());
    return fail(updater.error());
  }
  auto checked = updater->check();
  if (!checked) {
    KESTRO_LOG_WARN(kUpdaterTarget, "Update check failed", log::field("error", checked.error()));
    record_failure(services, checked.error());
    return fail(checked.error().message());
  }
  record_success(services, *checked);
  if (!*checked) return std::optional<commands::UpdateInfo>();
  return std::optional<commands::UpdateInfo>(update_info(**checked));
}

Status install_update(const app::AppHandle& app, const UpdateServices& services) {
  InstallFlight flight(services.installing);
  // Returns before `pause_sync`, because the running install owns the paused state.
  if (!flight.claimed()) return fail("Update already in progress");
  pause_sync(app);
  KESTRO_ASSIGN_OR_RETURN(shell::Updater updater, build_updater(services));
  // Asks again instead of taking a version from the caller, so what gets installed is what the
  // updater offers now.
  auto checked = updater.check();
  if (!checked) return fail(checked.error().message());
  if (!*checked) return fail("No update available");
  const shell::Update& update = **checked;
  KESTRO_LOG_INFO(kUpdaterTarget, "Downloading and installing update",
                  log::field("version", update.version));
  Status installed = download_and_install(updater, update);
  if (!installed) return fail(installed.error().message());
  relaunch(services);
  // Reached only when `restart` is not set or returns, as a substitute for the real one may.
  return ok();
}

}  // namespace kestro::lib
