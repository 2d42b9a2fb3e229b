/*
 * Registers and removes the File Provider domain, keeps the application's mount state in step, and
 * finds the folder where the domain is visible. Automatic registration and the mount command both
 * require a bundled extension and store the mounted state only after registration succeeds.
 * Unmounting likewise stores its state after the removal.
 */
#include "commands/mount/mount.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/json/json.h"
#include "core/log/log.h"
#include "state/mount_state.h"
#include "vfs/file_provider/identity.h"
#include "vfs/file_provider/registration.h"
#include "vfs/file_provider/root_url.h"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;
namespace fp = vfs::file_provider;

// Matches by prefix, so a folder name with a suffix after the display name is accepted. If several
// directories match, the first in iteration order wins, and that order is unspecified. A missing
// HOME or an unreadable directory gives nullopt, not an error.
std::optional<std::string> find_cloud_storage_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const fs::path cloud = fs::path(home) / "Library" / "CloudStorage";
  std::error_code ec;
  fs::directory_iterator it(cloud, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(fp::kDomainDisplayName)) continue;
    // The entry's own type: a symbolic link is not the domain's folder, whatever it points at.
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_directory(status)) continue;
    return (cloud / name).string();
  }
  return std::nullopt;
}

// Meant to be called once registration has succeeded: a folder that cannot be found then is
// replaced by the fallback path instead of failing the mount.
state::MountState mounted_now(const app::AppHandle& app) {
  std::string folder =
      resolve_file_provider_folder(app.domain()).value_or(std::string(kFallbackMountPath));
  return state::Mounted{std::move(folder), app.clock().utc_now()};
}

}  // namespace

// The root reported by the File Provider takes precedence, and the directory scan runs only
// without one. Nothing is cached here, so each call looks again.
std::optional<std::string> resolve_file_provider_folder(const fp::DomainEnvironment& env) {
  if (std::optional<std::string> visible = fp::get_user_visible_root_url(env)) return visible;
  return find_cloud_storage_folder();
}

// Has no result to return: a failed registration is logged and the mount state stays as it was.
void auto_register_file_provider_domain(const app::AppHandle& app) {
  if (!fp::is_extension_bundled(app.domain().executable)) {
    KESTRO_LOG_DEBUG(kMountTarget, "File Provider extension not bundled, skipping auto-mount");
    return;
  }
  KESTRO_LOG_INFO(kMountTarget, "Auto-registering File Provider domain");
  if (Status registered = fp::register_file_provider_domain(app.domain()); !registered) {
    KESTRO_LOG_ERROR(kMountTarget, "Failed to auto-register File Provider domain",
                     log::field("error", registered.error()));
    return;
  }
  app.state().set_mount_state(mounted_now(app));
}

Result<json::Value> get_mount_state_command(const CommandContext& context, const CommandArgs&) {
  return json::to_value(context.state().read_mount_state());
}

// Answers the folder found at the time of the call; no stored preference is read.
Result<json::Value> get_mount_path_preference_command(const CommandContext& context,
                                                      const CommandArgs&) {
  return json::to_value(resolve_file_provider_folder(context.app.domain()));
}

Result<json::Value> select_mount_path_command(const CommandContext&, const CommandArgs&) {
  return fail(std::string(kMountPathManagedError));
}

Result<json::Value> mount_filesystem_command(const CommandContext& context, const CommandArgs&) {
  const app::AppHandle& app = context.app;
  if (!fp::is_extension_bundled(app.domain().executable)) {
    return fail(std::string(kExtensionMissingError));
  }
  // A failure returns here, before the state is touched, so it is not recorded as mounted.
  KESTRO_TRY(fp::register_file_provider_domain(app.domain()));
  app.state().set_mount_state(mounted_now(app));
  return json::Value(nullptr);
}

Result<json::Value> unmount_filesystem_command(const CommandContext& context, const CommandArgs&) {
  // If the removal fails, the command returns its error and the previous mount state remains.
  KESTRO_TRY(fp::remove_file_provider_domain(context.app.domain()));
  context.state().set_mount_state(state::Unmounted{});
  return json::Value(nullptr);
}

// Changes nothing and reports success.
Result<json::Value> clear_mount_path_preference_command(const CommandContext&, const CommandArgs&) {
  return json::Value(nullptr);
}

// Registration runs only after a successful removal. If it then fails, the domain stays removed
// and no reimport is started.
Result<json::Value> reset_file_provider_domain_command(const CommandContext& context,
                                                       const CommandArgs&) {
  const app::AppHandle& app = context.app;
  KESTRO_TRY(fp::remove_file_provider_domain(app.domain()));
  KESTRO_TRY(fp::register_file_provider_domain(app.domain()));
  // The reimport waits the environment's delay on a task of its own; the answer does not.
  Status spawned = app.tasks().spawn(
      "file provider reimport", [env = app.domain()] { fp::run_delayed_reimport_thread(env); });
  // The domain has already been registered again at this point, so a reimport that cannot start is
  // only logged and the command still succeeds.
  if (!spawned) {
    KESTRO_LOG_WARN(kMountTarget, "Failed to start the reimport after a reset",
                    log::field("error", spawned.error()));
  }
  return json::Value(nullptr);
}

}  // namespace kestro::commands
