#include "lib/startup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bugsnag/crash_report.h"
#include "bugsnag/os_version.h"
#include "bugsnag/pending_report.h"
#include "bugsnag/report_settings.h"
#include "commands/auth/sign_in.h"
#include "commands/bugsnag/submit_error_report.h"
#include "commands/interface/shell_commands.h"
#include "commands/lifecycle/lifecycle.h"
#include "commands/mount/mount.h"
#include "core/json/value.h"
#include "core/log/log.h"
#include "lib/auth_expiry.h"
#include "lib/shell_event_sink.h"
#include "lib/tray.h"
#include "logging/log_cleanup.h"
#include "logging/log_level.h"
#include "mutations/hooks.h"
#include "session/background.h"
#include "state/app_state.h"
#include "sync/cycle/hooks.h"
#include "timers/timers.h"
#include "upload/processor.h"

namespace kestro::lib {
namespace {

// What the setup registered with the shell that holds the shell itself, released at the end.
struct StartupRegistrations {
  shell::App::ListenerId deep_link_listener = 0;
  shell::App::ListenerId auth_expiry_listener = 0;
};

// Step 1.
logging::LogReloadHandle set_up_logging(const shell::App& app, const StartupEnvironment& env) {
  const std::filesystem::path folder = logging::log_folder_or_fallback(app.app_log_dir());
  auto handle = env.init_logging ? env.init_logging(folder) : logging::init_logging(folder);
  if (!handle) {
    std::fprintf(stderr, "Failed to initialize logging: %s\n", handle.error().message().c_str());
    std::fflush(stderr);
    return logging::detached_reload_handle();
  }
  KESTRO_LOG_INFO(kLibTarget,
                  fmt::format("Logging initialized, logs stored in: {}", folder.string()));
  logging::cleanup_old_log_files(folder);
  return *handle;
}

// Step 2: the crash-report settings and the crash hook. Answers the report settings for the
// pending report's sending, or none when they cannot be read (nothing is then reported).
std::optional<bugsnag::ReportSettings> install_crash_reporting(const shell::App& app) {
  auto settings = bugsnag::load_report_settings();
  if (!settings) {
    KESTRO_LOG_WARN(kLibTarget, "Crash reporting is off: its settings cannot be read",
                    log::field("error", settings.error()));
    return std::nullopt;
  }
  bugsnag::CrashReportConfig config;
  config.log_folder = logging::log_folder_or_fallback(app.app_log_dir());
  config.api_key = settings->api_key;
  config.app_version = app.package_info().version;
  config.os_version = bugsnag::get_os_version();
  config.notifier_url = settings->notifier_url;
  bugsnag::install_crash_hook(std::move(config));
  return *settings;
}

// Step 3: the pending crash report goes out on a task of its own; nothing waits for it.
void start_sending_pending_crash_report(const shell::App& app, const app::AppHandle& handle,
                                        const bugsnag::ReportSettings& settings) {
  bugsnag::ReportTransport transport{handle.api().http(), settings.notify_url, &handle.clock()};
  if (Status started = bugsnag::start_pending_crash_report_task(
          handle.tasks(), std::move(transport), logging::log_folder_or_fallback(app.app_log_dir()));
      !started) {
    KESTRO_LOG_ERROR(kLibTarget, "Failed to start background task",
                     log::field("error", started.error()));
  }
}

// Step 4: the state record, the application handle over it, and what the commands find in
// the shell's managed state.
Result<app::AppHandle> set_up_state(shell::App& app, const StartupEnvironment& env,
                                    logging::LogReloadHandle log_handle) {
  std::shared_ptr<state::AppState> state = app.state<state::AppState>();
  if (!state) {
    state = std::make_shared<state::AppState>(std::move(log_handle), *env.clock);
    app.manage(state);
  }
  app::AppServices services;
  services.state = state;
  KESTRO_ASSIGN_OR_RETURN(auto client, api::ApiClient::create(env.api_base_url));
  services.api = std::move(client);
  services.clock = env.clock;
  services.stores = env.stores;
  services.keychain = env.keychain;
  services.domain = env.domain;
  services.package_version = app.package_info().version;
  // Holds the application weakly, so keeping it in the application's own state makes no loop.
  auto sink = std::make_shared<ShellEventSink>(app);
  services.events = sink;
  // Held weakly, as the sink holds it: the handle lives in the application's own state.
  services.notify = [weak = app.weak()](std::string_view title, std::string_view body) -> Status {
    const std::optional<shell::App> shown = weak.lock();
    if (!shown) return fail("The application has ended");
    return shown->notify(title, body);
  };
  sync::install_sync_hooks(services.hooks, env.sync);
  mutations::install_mutation_hooks(services.hooks);
  services.hooks.run_upload_processor = upload::run_upload_processor;
  KESTRO_ASSIGN_OR_RETURN(app::AppHandle handle, app::AppHandle::create(std::move(services)));

  app.manage(std::make_shared<app::AppHandle>(handle));
  app.manage(sink);
  auto updates = std::make_shared<UpdateServices>(env.updates);
  if (!updates->notify) {
    updates->notify = [app](std::string_view title, std::string_view body) {
      return app.notify(title, body);
    };
  }
  if (!updates->restart) updates->restart = [app] { app.restart(); };
  app.manage(updates);
  auto bodies = app.state<commands::ShellCommandBodies>();
  if (!bodies) bodies = std::make_shared<commands::ShellCommandBodies>();
  bodies->check_for_update = [updates](const commands::CommandContext& context) {
    return check_for_update(context.app, *updates);
  };
  bodies->update_check_state = [updates](const commands::CommandContext&) {
    return updates->checks->last();
  };
  bodies->install_update = [updates](const commands::CommandContext& context) {
    return install_update(context.app, *updates);
  };
  bodies->submit_error_report = commands::submit_error_report;
  app.manage(bodies);
  return handle;
}

// Step 6.
void apply_saved_log_level(const app::AppHandle& handle) {
  auto saved = logging::load_log_level_preference(handle.auth_stores().stores);
  if (!saved || !*saved) return;  // nothing saved, or unreadable: nothing happens
  Status applied = logging::apply_log_level(handle.state().log_level_handle(), **saved);
  if (applied) {
    KESTRO_LOG_INFO(kLibTarget, "Applied saved log level preference", log::field("level", **saved));
  } else {
    KESTRO_LOG_WARN(kLibTarget, "Failed to apply saved log level",
                    log::field("error", applied.error()));
  }
}

// Launch at login starts the program that runs now, wherever it was built or moved to.
void keep_autostart_current(const StartupEnvironment& env) {
  if (!env.autostart) return;
  auto rewritten = env.autostart->keep_current();
  if (!rewritten) {
    KESTRO_LOG_WARN(kLibTarget, "Failed to update autostart entry",
                    log::field("error", rewritten.error()));
  } else if (*rewritten) {
    KESTRO_LOG_INFO(kLibTarget, "Autostart entry updated to this program",
                    log::field("path", env.autostart->file()));
  }
}

// Step 7: launch at login, attempted once per settings file; on later starts an entry made
// earlier is kept pointing at this program.
void enable_autostart_on_first_run(const app::AppHandle& handle, const StartupEnvironment& env) {
  auto store = handle.auth_stores().stores.open(logging::kSettingsStore);
  if (!store) {
    // Without the settings store the first run cannot be told apart; try again next start.
    KESTRO_LOG_WARN(kLibTarget, "Failed to open settings store",
                    log::field("error", store.error()));
    return;
  }
  if ((*store)->get(kAutostartInitializedKey)) {
    keep_autostart_current(env);
    return;
  }
  Status enabled = env.enable_autostart ? env.enable_autostart()
                                        : Status(fail("Launch at login is not available"));
  if (enabled) {
    KESTRO_LOG_INFO(kLibTarget, "Autostart enabled on first run");
  } else {
    KESTRO_LOG_WARN(kLibTarget, "Failed to enable autostart on first run",
                    log::field("error", enabled.error()));
  }
  (*store)->set(kAutostartInitializedKey, json::Value(true));
  if (Status saved = (*store)->save(); !saved) {
    KESTRO_LOG_WARN(kLibTarget, "Failed to save autostart_initialized flag",
                    log::field("error", saved.error()));
  }
}

void start_timers(const app::AppHandle& handle, const std::shared_ptr<UpdateServices>& updates) {
  if (Status started =
          timers::start_timer(handle, timers::credit_usage_timer_id(),
                              timers::kCreditUsageTimerPeriod, false, timers::credit_usage_tick);
      !started) {
    KESTRO_LOG_WARN(kLibTarget, "Failed to start credit usage timer",
                    log::field("error", started.error()));
  }
  if (Status started = timers::start_timer(
          handle, state::TimerId::update_check(), timers::kUpdateCheckTimerPeriod, false,
          [updates](const app::AppHandle& h) { run_update_check(h, *updates); });
      !started) {
    KESTRO_LOG_WARN(kLibTarget, "Failed to start update check timer",
                    log::field("error", started.error()));
  }
  if (Status spawned = handle.tasks().spawn(
          "update-check", [handle, updates] { update_check_task(handle, *updates); });
      !spawned) {
    KESTRO_LOG_ERROR(kLibTarget, "Failed to start background task",
                     log::field("error", spawned.error()));
  }
}

}  // namespace

CompleteOAuthLogin default_complete_oauth_login() {
  return [](const app::AppHandle& app, std::string_view url) {
    return commands::complete_oauth_login(app, url);
  };
}

std::function<void(const app::AppHandle&)> default_register_file_provider_domain() {
  return [](const app::AppHandle& app) { commands::auto_register_file_provider_domain(app); };
}

Status setup_app(shell::App& app, const StartupEnvironment& env) {
  // 1. Logging.
  logging::LogReloadHandle log_handle = set_up_logging(app, env);

  // 2. Crash reporting: the settings and the crash hook, right after logging (the hook needs
  //    the log folder) and before anything else can crash.
  const std::optional<bugsnag::ReportSettings> report_settings = install_crash_reporting(app);

  // 4. The application state and handle.
  auto made = set_up_state(app, env, std::move(log_handle));
  if (!made) return fail(std::move(made).error().context("Failed to build the application state"));
  const app::AppHandle handle = std::move(*made);

  // 3. The task that sends a pending crash report, once the handle's HTTP client and task
  //    count exist, before the tray; the setup does not wait for it.
  if (report_settings) start_sending_pending_crash_report(app, handle, *report_settings);

  // 5. The tray; its failure fails the setup.
  KESTRO_TRY(build_tray(app));

  // 6. The saved log level.
  apply_saved_log_level(handle);

  // 7. Launch at login on the first run.
  enable_autostart_on_first_run(handle, env);
  if (env.desktop_integration) {
    if (Status spawned = handle.tasks().spawn("desktop-integration", env.desktop_integration);
        !spawned) {
      KESTRO_LOG_ERROR(kLibTarget, "Failed to start background task",
                       log::field("error", spawned.error()));
    }
  }

  // The end of a sign-in the service refuses, listened for before any session can meet it.
  const shell::App::ListenerId expiry = listen_for_auth_expiry(app, handle);

  // 8. The stored sign-in and its session.
  const bool session = commands::restore_stored_auth_at_startup(handle);

  // 9. The deep-link listener, in every case, before the window can ask for a sign-in.
  const shell::App::ListenerId listener =
      app.listen("deep-link://new-url",
                 [app, complete = env.complete_oauth_login](const std::string& payload) {
                   on_deep_link_urls(app, payload, complete);
                 });
  app.manage(std::make_shared<StartupRegistrations>(StartupRegistrations{listener, expiry}));

  if (session) {
    // 10. The domain and the background processors; the window stays hidden.
    if (env.register_file_provider_domain) env.register_file_provider_domain(handle);
    session::start_background_processors_once(handle);
  } else {
    // 11. Nobody signed in: the window asks for a sign-in.
    show_main_window(app, "Failed to show window on startup", "Failed to focus window on startup");
  }

  // 12-14. The credit-usage and update-check timers, and the first update check.
  start_timers(handle, app.state<UpdateServices>());
  return ok();
}

bool shut_down(const shell::App& app, std::chrono::milliseconds limit) {
  bool idle = true;
  if (const auto handle = app.state<app::AppHandle>()) {
    handle->shutdown_token().cancel();
    handle->state().stop_all_timers();
    idle = handle->tasks().wait_until_idle(limit);
    if (!idle) {
      const std::vector<std::string> names = handle->tasks().running_names();
      KESTRO_LOG_WARN(kLibTarget, "Background tasks still running at exit",
                      log::field("tasks", names.size()),
                      log::field("names", fmt::format("{}", fmt::join(names, ", "))));
    }
  }
  // Break the references from the shell's own state back to the shell.
  if (const auto registrations = app.state<StartupRegistrations>()) {
    app.unlisten(registrations->deep_link_listener);
    app.unlisten(registrations->auth_expiry_listener);
  }
  shell::App owner = app;  // a handle: copies share the one application
  owner.manage<StartupRegistrations>(nullptr);
  owner.manage<commands::ShellCommandBodies>(nullptr);
  owner.manage<UpdateServices>(nullptr);
  return idle;
}

}  // namespace kestro::lib
