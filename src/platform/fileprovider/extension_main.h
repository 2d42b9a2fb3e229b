// The extension main loop that stands in for the system's `NSExtensionMain`: it creates the
// principal class's object for the domain (extension_host.h) and serves the host protocol on
// the domain's socket (host_server.h) until SIGTERM or SIGINT.
//
// Arguments (all optional): "--domain <identifier>" (default "kestro.sync"),
// "--display-name <name>" (default "Kestro"), "--socket-dir <folder>" (default
// `default_socket_dir()`), "--principal-class <name>" (default "KestroFileProviderExtension"),
// "--ui-extension <program>" (default: the UI extension beside this executable in the bundle,
// action_ui.h).
// When listening it writes one line "listening <socket path>" to standard output.
//
// Answers the process's exit status: 0 after a stop, 2 for bad arguments, 1 when the host
// cannot start (each failure is written to standard error). Call it on the main thread before
// any other thread exists (it blocks the two stop signals for the whole process).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/domain.h"

namespace kestro::platform::fileprovider {

struct HostOptions {
  Domain domain{"kestro.sync", "Kestro"};
  std::filesystem::path socket_dir;
  std::string principal_class = "KestroFileProviderExtension";
  std::filesystem::path ui_extension;  // empty: the one beside this executable
};

Result<HostOptions> parse_host_arguments(const std::vector<std::string>& arguments);

int extension_main(int argc, char** argv);

}  // namespace kestro::platform::fileprovider
