/*
 * Builds the file provider system for the Linux desktop and the listeners that carry its reports
 * to the user and the application state. When the extension program is found next to the
 * executable, a supervisor is created and linked to the system; otherwise the system is built
 * without one. The listeners are independent of that and are handed out as plain callables.
 */
#include "lib/domain_system.h"

#include <fmt/format.h>

#include <system_error>

#include "core/log/log.h"
#include "state/mount_state.h"
#include "vfs/file_provider/identity.h"

namespace kestro::lib {

namespace fs = std::filesystem;
namespace pfp = platform::fileprovider;

namespace {
constexpr std::string_view kLogTarget = "kestro_desktop_lib";
}  // namespace

// Answers a path only if the program exists as a regular file. The error code overload makes an
// unreadable path count as absent instead of throwing.
std::optional<fs::path> extension_executable(const std::optional<fs::path>& executable) {
  const std::optional<fs::path> bundle = vfs::file_provider::extension_bundle_path(executable);
  if (!bundle) return std::nullopt;
  fs::path program = *bundle / "Contents" / "MacOS" / "KestroFileProvider";
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  return program;
}

DomainSystem make_domain_system(const DomainSystemPaths& paths) {
  DomainSystem out;
  pfp::LinuxSystemOptions options;
  options.bookmarks_file = paths.bookmarks_file;
  // If this finds nothing, the returned supervisor pointer stays null and the signal callback
  // stays unset, so callers must test the pointer before use.
  if (const std::optional<fs::path> program = extension_executable(paths.executable)) {
    pfp::SupervisorOptions supervised;
    supervised.program = *program;
    supervised.socket_dir = paths.socket_dir;
    supervised.mount = paths.mount;
    out.extensions = std::make_shared<pfp::ExtensionSupervisor>(std::move(supervised));
    options.extensions = out.extensions;
    // Held weakly so that this callback does not by itself keep the supervisor alive.
    options.host = [extensions = std::weak_ptr<pfp::ExtensionSupervisor>(out.extensions)](
                       const std::string& domain, const std::string& item) {
      // No host running means no extension to tell; the next enumeration reads the rows.
      if (const auto live = extensions.lock()) (void)live->signal(domain, item);
    };
  }
  out.system = std::make_shared<pfp::LinuxFileProviderSystem>(paths.home, std::move(options));
  return out;
}

std::string moved_aside_text(const pfp::MovedAsideReport& report) {
  return fmt::format(
      "Files were saved in {} while it was not connected, so they were not uploaded. They are "
      "kept in {}.",
      report.mount_point.string(), report.folder.string());
}

pfp::MovedAsideListener moved_aside_notifier(Notify notify) {
  return [notify = std::move(notify)](const pfp::MovedAsideReport& report) {
    // An empty notifier is accepted when the listener is made and turns every report into a no-op.
    if (!notify) return;
    if (Status shown = notify(kMovedAsideTitle, moved_aside_text(report)); !shown) {
      KESTRO_LOG_WARN(kLogTarget, "Failed to tell where the folder's files were moved",
                      log::field("folder", report.folder.string()),
                      log::field("error", shown.error()));
    }
  };
}

// The state is held weakly and reports after its end are dropped, but the clock is captured by
// reference and must outlive the returned listener.
pfp::MountListener mount_state_reporter(std::weak_ptr<state::AppState> state,
                                        const time::Clock& clock) {
  return [state = std::move(state), &clock](const pfp::MountReport& report) {
    const auto live = state.lock();
    if (!live) return;
    // Mounted is tested first and wins if both flags are set; a report with neither flag is an
    // error, and its text becomes the message.
    if (report.mounted) {
      live->set_mount_state(state::Mounted{report.text, clock.utc_now()});
    } else if (report.unmounted) {
      live->set_mount_state(state::Unmounted{});
    } else {
      live->set_mount_state(state::MountError{report.text});
    }
  };
}

}  // namespace kestro::lib
