// The extension main loop that stands in for the system's `NSExtensionMain`: it creates the
// principal class's object for the domain (extension_host.h) and serves the host protocol on
// the domain's socket (host_server.h) until SIGTERM or SIGINT.
//
// Arguments (all optional): "--domain <identifier>" (default "kestro.sync"),
// "--display-name <name>" (default "Kestro"), "--socket-dir <folder>" (default
// `default_socket_dir()`), "--principal-class <name>" (default "KestroFileProviderExtension"),
// "--ui-extension <program>" (default: the UI extension beside this executable in the bundle,
// action_ui.h).
// "--mount <folder>" also presents the domain's tree at that folder through the mount front
// handed in (`MountStarter`): after "listening <socket path>" it writes a second line,
// "mounted <folder>" or "mount-failed <reason>", and serves its socket either way; the mount
// is taken down when the process stops. Before that line, "set-aside <folder>" names each
// folder that received what was found in the mount point (the user is to be told). When the
// folder is unmounted by someone else (an eject), it writes "unmounted <folder>" and ends as
// after a stop: the folder stays unmounted until the process is started again.
// When listening it writes one line "listening <socket path>" to standard output. The lines'
// words are those of extension_lines.h.
//
// Answers the process's exit status: 0 after a stop, 2 for bad arguments, 1 when the host
// cannot start (each failure is written to standard error). Call it on the main thread before
// any other thread exists (it blocks the two stop signals for the whole process).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/host_front.h"

namespace kestro::platform::fileprovider {

struct HostOptions {
  Domain domain{"kestro.sync", "Kestro"};
  std::filesystem::path socket_dir;
  std::string principal_class = "KestroFileProviderExtension";
  std::filesystem::path ui_extension;  // empty: the one beside this executable
  std::filesystem::path mount;         // empty: no mount
};

Result<HostOptions> parse_host_arguments(const std::vector<std::string>& arguments);

// Makes the mount at a folder, calling the extension through the host; the failure's text is
// the reason reported.
using MountStarter = std::function<Result<std::unique_ptr<HostFront>>(
    const std::filesystem::path& folder, ExtensionHost& host, MountEvents events)>;

int extension_main(int argc, char** argv, const MountStarter& mount = {});

}  // namespace kestro::platform::fileprovider
