// The assembly of the application: the shell's builder with its plugins in order, the command
// dispatcher, the window-event listener, the setup hook, the capability gate, the default icon
// and the second-instance callback, built over a runtime (the GTK one in the program, the
// headless one in tests) from the embedded configuration.
//
// Plugins, in this order (those the shell provides for the page): launch at login, OS
// information, deep links, the HTTP bridge, key-value stores, dialogs, notifications, the
// updater, single instance, the opener.
//
// `on_window_event`: a close request hides the window and keeps it; other events are ignored.
//
// Threads: the main thread. Failure: `build_application` answers the shell's build error (a
// plugin's set-up or the setup hook failed).
#pragma once

#include <memory>
#include <vector>

#include "config/app_context.h"
#include "core/error/error.h"
#include "lib/startup.h"
#include "platform/shell/app.h"
#include "platform/shell/runtime.h"

namespace kestro::lib {

void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// The windows the configuration declares, as the shell creates them.
std::vector<shell::WindowConfig> window_configs(const config::AppContext& context);

// The page-side plugins the shell provides, in the registration order above.
std::vector<std::shared_ptr<shell::Plugin>> application_plugins(const StartupEnvironment& env);

// `env` must live until `build_application` returns.
Result<shell::App> build_application(std::shared_ptr<shell::Runtime> runtime,
                                     const config::AppContext& context,
                                     std::shared_ptr<const StartupEnvironment> env);

}  // namespace kestro::lib
