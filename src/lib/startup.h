// The start-up sequence: the setup hook the shell runs once, on the main thread, while it
// builds the application.
//
// In this order: logging (the log folder, or "kestro-logs" in the temporary folder; INFO
// "Logging initialized, logs stored in: <folder>" and the removal of old files, or on failure
// "Failed to initialize logging: <error>" on standard error and no logging); crash reporting;
// the application state and the application handle, handed to the shell's managed state
// (with the update services and the command bodies the assembly owns); the tray; the saved log
// level; launch at login on the first run ("autostart_initialized" in "settings.json"); the
// task of the environment's desktop integration, when it has one; the stored sign-in and its
// session; the deep-link listener; with a session the File Provider domain and the background
// processors, without one the window "main" shown and focused; the timers "CreditUsageTimer" and
// "UpdateCheck"; and the first update check 30 s later.
//
// `StartupEnvironment` is what differs between the real program and the tests: the stores,
// the keychain, the service's address, the clock, the domain's backends, how logging and
// launch at login are set up, the updater, and the sign-in completion and domain registration
// of the commands.
//
// Log target "kestro_desktop_lib" (the restore's lines under
// "kestro_desktop_lib::commands::lifecycle"). Failure: only a tray that cannot be built fails
// the setup (and with it the application's build); everything else is logged and skipped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "core/error/error.h"
#include "core/time/clock.h"
#include "lib/deep_links.h"
#include "lib/updates.h"
#include "logging/logging.h"
#include "platform/keychain/keychain.h"
#include "platform/shell/app.h"
#include "platform/shell/desktop_entries.h"
#include "platform/shell/second_launch_relay.h"
#include "platform/shell/store/key_value_store.h"
#include "sync/cycle/sync_cycle.h"
#include "vfs/file_provider/environment.h"

namespace kestro::lib {

inline constexpr std::string_view kAutostartInitializedKey = "autostart_initialized";

CompleteOAuthLogin default_complete_oauth_login();
std::function<void(const app::AppHandle&)> default_register_file_provider_domain();

struct StartupEnvironment {
  std::shared_ptr<shell::StoreRegistry> stores;
  std::shared_ptr<keychain::Keychain> keychain;
  std::string api_base_url;
  const time::Clock* clock = &time::system_clock();
  vfs::file_provider::DomainEnvironment domain;
  sync::SyncCycleServices sync;
  // The logger's set-up for the folder (the real one: logging::init_logging).
  std::function<Result<logging::LogReloadHandle>(const std::filesystem::path&)> init_logging;
  // Turns launch at login on (an XDG autostart entry in the real program).
  std::function<Status()> enable_autostart;
  UpdateServices updates;
  // The sign-in commands' completion of a browser sign-in.
  CompleteOAuthLogin complete_oauth_login = default_complete_oauth_login();
  // Registers the File Provider domain after a session was established.
  std::function<void(const app::AppHandle&)> register_file_provider_domain =
      default_register_file_provider_domain();
  // The program's arguments (the deep-link plugin reads the links of the launch).
  std::vector<std::string> argv;
  // The launch-at-login entry the page's plugin manages; none: no such plugin.
  std::optional<shell::Autostart> autostart;
  // Where the single-instance listener hands second launches over; none: no such plugin.
  std::shared_ptr<shell::SecondLaunchRelay> second_launches;
  // Desktop integration that may wait on other programs (the desktop portal's record of the
  // link handler): run once on a background task of its own at start; none: nothing to do.
  std::function<void()> desktop_integration;
};

Status setup_app(shell::App& app, const StartupEnvironment& env);

// The application's end: the shutdown token cancelled, every timer stopped, the background
// tasks waited for (at most `limit`), the shell's state released. Answers whether every task
// ended.
bool shut_down(const shell::App& app, std::chrono::milliseconds limit);

}  // namespace kestro::lib
