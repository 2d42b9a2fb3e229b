/*
 * Takes the desktop process from the single-instance check to its exit status. `run` first settles
 * whether another instance takes the launch, then has `program_environment` assemble the services,
 * registers the link handler, creates the GTK runtime and builds the application. The environment
 * is shared, so `run` can still add the relay and the desktop-integration task before
 * `build_application` receives it. The domain's extensions stay with `run`, which attaches their
 * listeners once the application exists and stops them after the loop. Failures in `run` go to
 * stderr; some end the process with status 1, others only drop a feature.
 */
#include "lib/run.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <variant>

#include "commands/dispatch/type_descriptions.h"
#include "config/api_base_url.h"
#include "config/app_context_thread.h"
#include "config/embedded_frontend.h"
#include "core/json/value.h"
#include "core/log/dispatcher.h"
#include "core/log/log.h"
#include "kestro/api/http/client.h"
#include "lib/application.h"
#include "lib/domain_system.h"
#include "lib/termination_signals.h"
#include "lib/tray.h"
#include "path/app_group.h"
#include "platform/fileprovider/folder_icons.h"
#include "platform/fileprovider/gtk_bookmarks.h"
#include "platform/fileprovider/socket_dir.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/process/process_runner.h"
#include "platform/shell/desktop_entries.h"
#include "platform/shell/gtk/gtk_runtime.h"
#include "platform/shell/portal/link_choice.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/updater/bundle_swap.h"
#include "platform/shell/updater/updater.h"
#include "state/app_state.h"

namespace kestro::lib {
namespace {

// An unreadable working folder, for example one that was deleted, gives an empty string instead of
// an exception, so the launch goes on.
std::string current_dir() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::optional<std::string> base64_decoded(std::string_view text) {
  // Base64 text is never shorter than what it decodes to, so its own length is enough room: "TWFu"
  // takes 4 characters and yields 3 bytes, and the final resize drops the spare one.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Line breaks and spaces are skipped. The null end pointer makes libsodium refuse text with
  // other characters left over, instead of answering the part decoded before them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\n\r ", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The updater's endpoint and key from the configuration's "updater" plugin settings.
shell::UpdaterConfig updater_config(const config::AppContext& context) {
  shell::UpdaterConfig config;
  config.current_version = context.package().version.to_string();
  if (const json::Value* updater = context.config().plugins.find("updater")) {
    // Only the first endpoint is used. A missing, empty or wrongly typed list leaves `endpoint` at
    // its default without an error here.
    if (const json::Value* endpoints = updater->find("endpoints");
        endpoints && endpoints->is_array() && !endpoints->as_array().empty() &&
        endpoints->as_array().front().is_string()) {
      config.endpoint = endpoints->as_array().front().as_string();
    }
    if (const json::Value* pubkey = updater->find("pubkey"); pubkey && pubkey->is_string()) {
      // The setting is the Base64 of the key file; the updater reads the file's text.
      config.public_key = base64_decoded(pubkey->as_string()).value_or("");
    }
  }
  return config;
}

// The kernel's link names the running binary whatever `argv[0]` says. On failure the path is
// empty, which `program_environment` tests before it sets up anything that needs the executable.
std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// The desktop portal opens kestro: links without asking only when it counts one handler or
// remembers the user's choice: the choice is recorded so that another handler on the system
// does not bring its "Open With" dialog up at every sign-in.
void remember_link_handler_with_the_portal() {
  const std::optional<std::string> bus = shell::session_bus_address();
  if (!bus) {
    KESTRO_LOG_DEBUG(kLibTarget,
                     "No session bus: link handler not recorded with the desktop portal");
    return;
  }
  std::string_view handler = shell::kDeepLinkEntryName;
  // The portal call takes the entry's name without its extension: "a.desktop" would be passed as
  // "a". The cut is by length alone, so the constant has to end in ".desktop".
  handler.remove_suffix(std::string_view(".desktop").size());
  auto recorded = shell::record_portal_link_choice(*bus, shell::kDeepLinkMimeType, handler);
  // An error is logged at debug level and goes no further, since links can still open through the
  // portal's dialog. A false result is neither logged nor treated as a failure.
  if (!recorded) {
    KESTRO_LOG_DEBUG(kLibTarget, "Link handler not recorded with the desktop portal",
                     log::field("error", recorded.error()));
  } else if (*recorded) {
    KESTRO_LOG_INFO(kLibTarget, "Link handler recorded with the desktop portal");
  }
}

}  // namespace

// Fails when the data folder cannot be found or the API base URL is refused; a missing executable
// path or autostart folder only leaves the matching fields unset.
Result<ProgramEnvironment> program_environment(const config::AppContext& context,
                                               std::vector<std::string> argv) {
  ProgramEnvironment program;
  auto env = std::make_shared<StartupEnvironment>();
  program.startup = env;
  env->argv = std::move(argv);
  const std::optional<std::filesystem::path> data_dir = shell::application_data_dir();
  if (!data_dir) return fail("Cannot find the application's data folder: HOME is not set");
  // Home is taken as three levels above the data folder: /home/u/.local/share/app gives /home/u. A
  // data folder at another depth would shift the domain's paths.
  const std::filesystem::path home = data_dir->parent_path().parent_path().parent_path();
  env->stores = std::make_shared<shell::StoreRegistry>(*data_dir);
  env->keychain = std::make_shared<keychain::SecretServiceKeychain>();
  KESTRO_ASSIGN_OR_RETURN(env->api_base_url, config::effective_api_base_url());

  const std::filesystem::path exe = executable_path();
  DomainSystemPaths domain_paths;
  domain_paths.home = home;
  if (!exe.empty()) domain_paths.executable = exe;
  domain_paths.socket_dir = platform::fileprovider::default_socket_dir();
  domain_paths.bookmarks_file =
      platform::fileprovider::gtk_bookmarks_file(home, std::getenv("XDG_CONFIG_HOME"));
  domain_paths.mount = true;
  program.domain = make_domain_system(domain_paths);
  // The start-up code and `program.domain` share one system; the extension supervisor is kept
  // beside it in `program.domain`, where `run` reaches it for listeners and the final stop.
  env->domain.system = program.domain.system;
  // Launch Services and the icon cache do not exist here: those runs are skipped.
  env->domain.runner = std::make_shared<platform::process::SkippingProcessRunner>();
  if (!exe.empty()) env->domain.executable = exe;
  env->domain.app_group_container = [] { return path::app_group_container_path(); };
  env->sync.icon_setter = std::make_shared<platform::fileprovider::GioFolderIconSetter>();

  if (auto dir = shell::autostart_dir(); dir && !exe.empty()) {
    env->autostart.emplace(*dir, exe);
    // The lambda owns a copy of the entry, so it does not refer back to the environment that
    // stores it.
    env->enable_autostart = [autostart = *env->autostart] { return autostart.enable(); };
  }

  shell::UpdaterConfig updater = updater_config(context);
  // The bundle is three folders above the executable (Kestro.app/Contents/MacOS/kestro-desktop).
  const std::filesystem::path bundle = exe.parent_path().parent_path().parent_path();
  // The archive is downloaded beside the bundle, where the swap unpacks it.
  updater.staging_dir = bundle.parent_path();
  // Settings and bundle path are captured by value because this runs long after the function has
  // returned. Each call makes its own HTTP client, and a failure to create one is that call's
  // error, not a start-up failure.
  env->updates.make_updater = [updater, bundle]() -> Result<shell::Updater> {
    KESTRO_ASSIGN_OR_RETURN(api::http::Client client, api::http::Client::create());
    return shell::Updater::create(updater, std::move(client),
                                  [bundle](const std::filesystem::path& archive) {
                                    platform::process::SystemProcessRunner runner;
                                    return shell::install_by_swap(bundle, archive, runner);
                                  });
  };
  return program;
}

int run(std::vector<std::string> argv) {
  // A second launch hands over before any set-up.
  auto relay = std::make_shared<shell::SecondLaunchRelay>();
  // Declared out here so that the instance is held through the event loop; it stays null when the
  // check itself failed.
  std::unique_ptr<shell::SingleInstance> instance;
  if (auto dir = shell::single_instance_dir()) {
    auto acquired = shell::SingleInstance::acquire(*dir, shell::SecondLaunch{argv, current_dir()},
                                                   shell::SecondLaunchRelay::handler_for(relay));
    // The running instance has received the arguments and folder, so this process ends
    // successfully without having built anything.
    if (acquired && std::holds_alternative<shell::SingleInstance::HandedOver>(*acquired)) return 0;
    if (acquired) {
      instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(*acquired));
    } else if (shell::is_another_instance_running(acquired.error())) {
      // A second engine on the same database must never start.
      std::fprintf(stderr, "Cannot hand over to the running instance: %s\n",
                   acquired.error().chain().c_str());
      return 1;
    } else {
      // Unlike the case above, nothing shows that another instance is running, so the start
      // continues without the single-instance hold.
      std::fprintf(stderr, "Single instance check failed: %s\n", acquired.error().chain().c_str());
    }
  } else {
    std::fprintf(stderr, "Single instance check failed: %s\n", dir.error().chain().c_str());
  }

  // The frontend's contract; the dispatcher comes with it.
  (void)commands::collect_command_types();
  const config::AppContext context =
      config::app_context_or_exit(config::FrontendAssetTable(config::embedded_frontend_assets()));

  // `argv` is copied, not moved: the GTK options and the automation check below read it again.
  auto program = program_environment(context, argv);
  if (!program) {
    std::fprintf(stderr, "Failed to prepare the application: %s\n",
                 program.error().chain().c_str());
    return 1;
  }
  const std::shared_ptr<StartupEnvironment> env = program->startup;
  // The handler given to `acquire` already uses this relay, so the application must get the same
  // object for later launches to reach it.
  env->second_launches = relay;
  // A domain registered before this start gets its extension (and its mount) only once a
  // session is established: the start-up's registration of the domain starts it. Nobody
  // signed in means nothing mounted.
  if (!env->domain.executable) {
    std::fprintf(stderr, "Cannot find the program's own path\n");
  } else if (auto applications = shell::applications_dir()) {
    if (auto mimeapps = shell::mimeapps_list_path()) {
      platform::process::SystemProcessRunner runner;
      if (Status registered = shell::register_deep_link_handler({*applications, *mimeapps},
                                                                *env->domain.executable, runner);
          !registered) {
        std::fprintf(stderr, "Failed to register the kestro: link handler: %s\n",
                     registered.error().chain().c_str());
      } else {
        // Set only after the handler is registered, as the portal's record names that entry.
        // `setup_app` spawns it as a background task, so the session bus does not hold up the
        // start.
        env->desktop_integration = remember_link_handler_with_the_portal;
      }
    }
  }

  shell::gtk::GtkRuntimeOptions options(context.assets());
  options.app_id = context.config().identity.identifier;
  options.app_name = context.config().identity.product_name;
  options.argv = argv;
  // A WebDriver (the end-to-end tests) starts the program with "--automation".
  options.automation = shell::gtk::automation_requested(argv);
  if (auto data = shell::application_data_dir()) options.website_data_dir = *data / "webview";
  auto runtime = shell::gtk::GtkRuntime::create(options);
  if (!runtime) {
    std::fprintf(stderr, "Failed to start the window system: %s\n",
                 runtime.error().chain().c_str());
    return 1;
  }

  auto app = build_application(*runtime, context, env);
  if (!app) {
    std::fprintf(stderr, "Failed to build the application: %s\n", app.error().chain().c_str());
    return 1;
  }
  // The listeners need the built application, so they are attached here. The mount reporter gets
  // the state as a weak pointer, while the notifier keeps a copy of the application handle.
  if (program->domain.extensions) {
    program->domain.extensions->set_mount_listener(
        mount_state_reporter(app->state<state::AppState>(), *env->clock));
    program->domain.extensions->set_moved_aside_listener(
        moved_aside_notifier([app = *app](std::string_view title, std::string_view body) {
          return app.notify(title, body);
        }));
  }

  // The watcher's callback only posts; logging and quitting happen in the posted function, which
  // carries its own copy of the handle and the signal number.
  auto signals = TerminationSignals::watch([app = *app](int signal) {
    app.post([app, signal] {
      KESTRO_LOG_INFO(kLibTarget, "Termination signal received, shutting down",
                      log::field("signal", signal));
      quit_application(app);
    });
  });
  // Without signal watching the program still runs, and the stop after the loop is skipped.
  if (!signals) std::fprintf(stderr, "%s\n", signals.error().chain().c_str());

  // Blocks until the event loop ends. The status is kept so that the clean-up below cannot change
  // it.
  const int status = app->run();

  // Signal watching ends first, so no further quit is posted while the application is being taken
  // down.
  if (signals) (*signals)->stop();
  // The listener's handler holds the relay, and the relay the application.
  instance.reset();
  // The answer is not used: `shut_down` itself logs the names of tasks still running after the 5
  // seconds, and the exit goes on.
  shut_down(*app, kShutdownWait);
  // The domain's extension ends with the application.
  if (program->domain.extensions) program->domain.extensions->stop_all();
  // Flushed last, so that messages logged during the shutdown steps above are included.
  log::flush_all();
  return status;
}

}  // namespace kestro::lib
