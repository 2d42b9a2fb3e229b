/*
 * Runs the extension's process from its arguments to its exit code: 2 for bad arguments, 1 when
 * the socket path, the host or the server cannot be set up, 0 after serving. Stop signals are
 * blocked first, then the host starts, then the server that calls into it, and the optional mount
 * comes last. Shutdown lets go of the mount, the stopper, the server and the host in that order,
 * since each may still use one that follows it.
 */
#include "platform/fileprovider/extension_main.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/fileprovider/action_ui.h"
#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/extension_lines.h"
#include "platform/fileprovider/freed_memory.h"
#include "platform/fileprovider/host_server.h"
#include "platform/fileprovider/socket_dir.h"

namespace kestro::platform::fileprovider {

// Reads flags in pairs with their values; a repeated flag keeps its last value. A missing value is
// noticed before the name is checked, so a lone unknown flag is answered with "needs a value".
Result<HostOptions> parse_host_arguments(const std::vector<std::string>& arguments) {
  HostOptions options;
  options.socket_dir = default_socket_dir();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (i + 1 >= arguments.size()) return fail(fmt::format("{} needs a value", flag));
    const std::string& value = arguments[++i];
    if (flag == "--domain")
      options.domain.identifier = value;
    else if (flag == "--display-name")
      options.domain.display_name = value;
    else if (flag == "--socket-dir")
      options.socket_dir = value;
    else if (flag == "--principal-class")
      options.principal_class = value;
    else if (flag == "--ui-extension")
      options.ui_extension = value;
    else if (flag == "--mount")
      options.mount = value;
    else
      return fail(fmt::format("unknown argument {}", flag));
  }
  return options;
}

int extension_main(int argc, char** argv, const MountStarter& mount) {
  runtime::return_freed_memory_as_it_goes();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse_host_arguments(arguments);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().message().c_str());
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Threads inherit the mask of the thread that creates them, so a SIGTERM to the process stays
  // pending until the stopper's sigwait takes it, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Started after the mask, as every thread: a stop signal is taken by the stopper alone. A
  // failure to start it leaves the memory as the allocator keeps it; the host works the same.
  auto freed_memory = runtime::FreedMemoryReturner::start(std::chrono::seconds(5));

  auto path = host_socket_path(options->socket_dir, options->domain.identifier);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }
  auto host = ExtensionHost::start(options->domain, options->principal_class);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().chain().c_str());
    return 1;
  }
  ExtensionHost& system_side = **host;
  system_side.ui_extension = options->ui_extension;
  if (system_side.ui_extension.empty()) {
    std::error_code ec;
    // With the error code a failed read does not throw; ui_extension_beside then gets an empty
    // path.
    system_side.ui_extension =
        ui_extension_beside(std::filesystem::read_symlink("/proc/self/exe", ec));
  }
  auto server = HostServer::listen(
      *path, [&system_side](const json::Value& request) { return system_side.handle(request); });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().chain().c_str());
    return 1;
  }
  std::thread stopper([&server, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    (*server)->stop();
  });
  // Written only after listen has succeeded, and before the mount is tried, so a slow or failing
  // mount does not hold back the socket's path.
  write_extension_line(kListeningLine, path->string());
  std::unique_ptr<HostFront> mounted;
  if (!options->mount.empty()) {
    // An eject ends the process as a stop does; the supervisor does not start it again until
    // the domain is added again.
    MountEvents events;
    events.unmounted = [&server, folder = options->mount] {
      write_extension_line(kUnmountedLine, folder.string());
      (*server)->stop();
    };
    events.set_aside = [](const std::filesystem::path& kept) {
      write_extension_line(kSetAsideLine, on_one_line(kept.string()));
    };
    // A failed mount, or a program without a mount starter, does not end the process: the reason
    // is reported on both outputs and the socket is served all the same.
    Result<std::unique_ptr<HostFront>> made =
        mount ? mount(options->mount, system_side, std::move(events))
              : Result<std::unique_ptr<HostFront>>(fail("this program has no mount"));
    if (made) {
      mounted = std::move(*made);
      write_extension_line(kMountedLine, options->mount.string());
    } else {
      const std::string reason = on_one_line(made.error().chain());
      std::fprintf(stderr, "mount at %s failed: %s\n", options->mount.c_str(), reason.c_str());
      write_extension_line(kMountFailedLine, reason);
    }
  }
  (*server)->serve();
  mounted.reset();
  // Served to the end after a stop signal; when serve ended otherwise, wake the stopper.
  pthread_kill(stopper.native_handle(), SIGTERM);
  // The signal just sent is blocked in the stopper, so it only wakes sigwait. The join has to come
  // before the reset, because the stopper calls stop through server.
  stopper.join();
  server->reset();
  host->reset();
  return 0;
}

}  // namespace kestro::platform::fileprovider
