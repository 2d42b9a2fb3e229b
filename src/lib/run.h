// The life of the `kestro-desktop` process after its entry: the single-instance hand-over,
// the embedded configuration, the GTK runtime, the application over it, the event loop, and
// the orderly end.
//
// A second launch hands its arguments and working folder to the running instance and the
// process ends with status 0 before any set-up. The first instance builds the application
// (whose setup hook is the start-up sequence), runs the loop until the tray's "Quit", SIGTERM
// or SIGINT asks it to end, then cancels the shutdown token, stops every timer and waits at
// most `kShutdownWait` for the background tasks.
//
// The environment of the real program: the stores in the application's data folder, the
// Secret Service keychain, the configured API base URL, the File Provider system of this
// platform with the extension host's signals, the XDG autostart entry, the updater from the
// configuration, GIO folder icons.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "core/error/error.h"
#include "lib/domain_system.h"
#include "lib/startup.h"

namespace kestro::lib {

inline constexpr std::chrono::seconds kShutdownWait{5};

struct ProgramEnvironment {
  std::shared_ptr<StartupEnvironment> startup;
  DomainSystem domain;
};

Result<ProgramEnvironment> program_environment(const config::AppContext& context,
                                               std::vector<std::string> argv);

// Answers the process's exit status.
int run(std::vector<std::string> argv);

}  // namespace kestro::lib
