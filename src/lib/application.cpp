/*
 * Puts the desktop application together from the start-up environment and the embedded
 * configuration. The build step collects the plugins, hangs the command dispatcher, the window
 * listener, the setup hook and the second-launch callback on one builder, and creates the
 * configured windows last. Parts that are optional in the environment are left out instead of
 * failing the start. The callbacks the shell keeps hold weak references or their own copies, so
 * none of them extends the life of the environment.
 */
#include "lib/application.h"

#include "commands/dispatch/dispatcher.h"
#include "core/log/log.h"
#include "lib/deep_links.h"
#include "lib/png_icon.h"
#include "lib/tray.h"
#include "platform/shell/capability_gate.h"
#include "platform/shell/plugins/autostart_plugin.h"
#include "platform/shell/plugins/deep_link_plugin.h"
#include "platform/shell/plugins/dialog_plugin.h"
#include "platform/shell/plugins/http_plugin.h"
#include "platform/shell/plugins/notification_plugin.h"
#include "platform/shell/plugins/opener_plugin.h"
#include "platform/shell/plugins/os_plugin.h"
#include "platform/shell/store_plugin.h"

namespace kestro::lib {

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::kCloseRequested) return;
  if (Status hidden = window.hide(); !hidden) {
    KESTRO_LOG_ERROR(kLibTarget, "Failed to hide window on close",
                     log::field("error", hidden.error()));
  }
  // Runs even when hiding failed: the window then stays visible, but the close request is still
  // refused.
  event.prevent_close();
}

std::vector<shell::WindowConfig> window_configs(const config::AppContext& context) {
  std::vector<shell::WindowConfig> windows;
  for (const config::WindowSettings& settings : context.config().windows) {
    // Entries marked as not to be created are passed over, so the result can be shorter than the
    // configured list, or empty.
    if (!settings.create) continue;
    windows.push_back(shell::WindowConfig{.label = settings.label,
                                          .title = settings.title,
                                          .url = settings.url,
                                          .width = static_cast<int>(settings.width),
                                          .height = static_cast<int>(settings.height),
                                          .visible = settings.visible});
  }
  return windows;
}

// The order of the calls below is the registration order. Autostart and single instance depend on
// what the environment carries, and the HTTP bridge on whether its client can be created, so
// positions in the list are not fixed.
std::vector<std::shared_ptr<shell::Plugin>> application_plugins(const StartupEnvironment& env) {
  std::vector<std::shared_ptr<shell::Plugin>> plugins;
  if (env.autostart) plugins.push_back(std::make_shared<shell::AutostartPlugin>(*env.autostart));
  plugins.push_back(std::make_shared<shell::OsPlugin>());
  plugins.push_back(std::make_shared<shell::DeepLinkPlugin>(env.argv));
  // The page's HTTP bridge, limited to the hosts its scope allows.
  if (auto client = api::http::Client::create()) {
    // The plugin takes over the client. A failure to create it costs the page only this bridge;
    // the remaining plugins are still registered.
    plugins.push_back(std::make_shared<shell::HttpPlugin>(std::move(*client)));
  } else {
    KESTRO_LOG_ERROR(kLibTarget, "The page's HTTP bridge is not offered",
                     log::field("error", client.error()));
  }
  plugins.push_back(std::make_shared<shell::StorePlugin>(env.stores));
  plugins.push_back(std::make_shared<shell::DialogPlugin>());
  plugins.push_back(std::make_shared<shell::NotificationPlugin>());
  // The updater is driven by the program itself (updates.h), not by the page.
  if (env.second_launches) {
    plugins.push_back(std::make_shared<shell::SingleInstancePlugin>(env.second_launches));
  }
  plugins.push_back(std::make_shared<shell::OpenerPlugin>());
  return plugins;
}

// The environment is taken as a shared pointer by value, so this call itself holds a reference
// until the build has returned.
Result<shell::App> build_application(std::shared_ptr<shell::Runtime> runtime,
                                     const config::AppContext& context,
                                     std::shared_ptr<const StartupEnvironment> env) {
  const config::PackageMetadata& package = context.package();
  shell::AppBuilder builder(std::move(runtime),
                            shell::PackageInfo{package.executable_name, package.version.to_string(),
                                               context.config().identity.identifier});
  for (auto& plugin : application_plugins(*env)) builder.plugin(std::move(plugin));
  builder.invoke_handler(commands::dispatch_command);
  builder.on_window_event(on_window_event);
  // The setup runs once, during `build`, while the caller holds `env`; the shell keeps the hook,
  // so it must not keep `env` (which may hold the application itself, through the relay).
  builder.setup([weak = std::weak_ptr<const StartupEnvironment>(env)](shell::App& app) -> Status {
    // The lock succeeds while the build is running, because the parameter above still owns the
    // environment. A run of the hook after that could find it gone and would answer an error
    // instead of touching freed memory.
    const auto environment = weak.lock();
    if (!environment) return fail("The start-up environment is gone");
    return setup_app(app, *environment);
  });
  // The gate gets a table of its own under shared ownership, so it does not depend on how long the
  // context lives.
  builder.command_gate(shell::capability_gate(
      std::make_shared<const config::CapabilityTable>(context.capabilities())));
  const config::WindowIcon& icon = context.default_window_icon();
  std::vector<std::uint8_t> png = encode_rgba_png(icon.width, icon.height, icon.rgba);
  // An empty encoding means there is no usable image; the builder's default icon is then left
  // unset.
  if (!png.empty()) builder.default_window_icon(shell::Icon{std::move(png)});
  // Copies just the sign-in routine out of the environment. Capturing the shared pointer here
  // would keep the whole environment alive for as long as the shell holds this callback.
  builder.second_instance(
      [complete = env->complete_oauth_login](shell::App& app, const std::vector<std::string>& argv,
                                             const std::string& cwd) {
        on_second_instance(app, argv, cwd, complete);
      });
  return builder.build(window_configs(context));
}

}  // namespace kestro::lib
