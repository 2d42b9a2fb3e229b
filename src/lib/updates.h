// The update check and install: the automatic path (30 s after start, then on every tick of
// the UpdateCheck timer) and the bodies of the `check_for_update` and `install_update`
// commands.
//
// Automatic path (`run_update_check`): build the updater (DEBUG "Updater not available"),
// check (DEBUG "Update check failed" / "No update available"), INFO "Update available, will
// auto-install" (`version`), emit "update-available" with the `UpdateInfo` (a failure logs
// WARN "Failed to emit update-available event"), wait 60 s, notify "Kestro Update" /
// "Updating to version <v> — the app will restart shortly." (a failure is ignored), pause sync
// (the paused flag set, SyncTimer stopped), INFO "Downloading and installing update"
// (`version`), download and install; success logs INFO "Update installed, relaunching" and
// restarts the application. A failure logs ERROR "Auto-update download/install failed"
// (`error`), clears the paused flag and, while a sign-in exists, starts SyncTimer again, so
// periodic sync does not stop silently while the window says it runs.
//
// `install_update` pauses sync first, then builds, checks ("No update available" without one),
// downloads and installs; after any failure sync stays paused for the user to resume.
//
// Every check, automatic or asked for, leaves its outcome in `UpdateServices::checks` (a
// missing updater counts as a failed check), which the dashboard reads: a failure is shown as
// one until a later check succeeds.
//
// Single flight: one install at a time in the process. An automatic path that finds an install
// running skips its own (DEBUG "Update already in progress"); `install_update` is refused with
// "Update already in progress" (sync is not touched then).
//
// Log target "kestro_desktop_lib::commands::updater". Threads: any thread (timer and command
// tasks); the waits are on the application's clock and end early on the shutdown token.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "commands/updater/update_check_state.h"
#include "commands/updater/update_info.h"
#include "core/error/error.h"
#include "platform/shell/updater/updater.h"

namespace kestro::lib {

inline constexpr std::string_view kUpdaterTarget = "kestro_desktop_lib::commands::updater";
inline constexpr std::chrono::seconds kUpdateStartDelay{30};
inline constexpr std::chrono::seconds kUpdateInstallWait{60};
inline constexpr std::string_view kUpdateNotificationTitle = "Kestro Update";

// What the update paths need besides the application handle. Shared by the timer, the
// start-up task and the two commands.
struct UpdateServices {
  // Builds the shell's updater (its error, e.g. "Updater not available", when it cannot).
  std::function<Result<shell::Updater>()> make_updater;
  // A system notification.
  std::function<Status(std::string_view title, std::string_view body)> notify;
  // Ends the process and starts the new version; does not return in the real application.
  std::function<void()> restart;
  // Set while an install runs.
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
  // The outcome of the last check that ended, automatic or asked for.
  std::shared_ptr<commands::UpdateCheckRecord> checks =
      std::make_shared<commands::UpdateCheckRecord>();
};

commands::UpdateInfo update_info(const shell::Update& update);

// "2026-12-14T09:05:03Z" -> "2026-12-14 09:05:03 +00:00"; other texts stay as they are.
std::string release_date_text(std::string_view pub_date);

void run_update_check(const app::AppHandle& app, const UpdateServices& services);
// Waits 30 s, then runs one automatic check; the start-up runs it on a task of its own.
void update_check_task(const app::AppHandle& app, const UpdateServices& services);

Result<std::optional<commands::UpdateInfo>> check_for_update(const app::AppHandle& app,
                                                             const UpdateServices& services);
Status install_update(const app::AppHandle& app, const UpdateServices& services);

}  // namespace kestro::lib
