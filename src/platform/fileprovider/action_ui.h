// Starting the File Provider UI extension for a custom action, as the system does when the user
// picks one of the domain's actions: the UI extension's program is started as a child process
// (from an argument vector, never a shell; standard error inherited, so its console log lines
// go where the host's go), handed the request on its standard input, and its answer read from
// its standard output (the protocol of platform/fileprovider_ui/action_extension_main.h).
// Standard input is then closed, which ends the child's main loop, and the child is waited for.
//
// `run_action_ui` blocks its caller until the child answered and ended, or `timeout` passed (the
// child is then killed). Failures: the program cannot be started, it answered nothing or an
// error, it did not answer in time. Any thread; each call starts its own child.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace kestro::platform::fileprovider {

struct ActionUiOutcome {
  bool completed = false;  // the action view controller completed the request
  int completions = 0;     // how many times it did
};

Result<ActionUiOutcome> run_action_ui(const std::filesystem::path& executable,
                                      const std::string& action,
                                      const std::vector<std::string>& items,
                                      std::chrono::milliseconds timeout);

// Where the UI extension lies beside the File Provider extension in the bundle:
// <bundle>/Contents/PlugIns/KestroFileProviderUI.appex/Contents/MacOS/KestroFileProviderUI
// for the File Provider extension's executable
// <bundle>/Contents/PlugIns/KestroFileProvider.appex/Contents/MacOS/KestroFileProvider.
std::filesystem::path ui_extension_beside(const std::filesystem::path& extension_executable);

}  // namespace kestro::platform::fileprovider
