// The File Provider domain as the frontend sees it: the mount state, the domain's local
// folder, and (un)registering or resetting the domain.
//
// `resolve_file_provider_folder` asks the system for the domain root's visible location (a
// bounded wait) and otherwise looks for the first directory (not a symbolic link) named
// "Kestro..." under "$HOME/Library/CloudStorage", in listing order. It never fails.
//
// `auto_register_file_provider_domain` registers the domain after a session was established
// (start-up restore and browser sign-in) and stores `Mounted`; when the extension is not in the
// bundle it logs DEBUG and does nothing; a failed registration is logged at ERROR and changes
// nothing. Log target "kestro_desktop_lib::commands::mount".
//
// The mount state lives in memory only. Threads: any thread; the domain calls block for at most
// the environment's wait each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "commands/interface/command_spec.h"
#include "vfs/file_provider/environment.h"

namespace kestro::commands {

inline constexpr std::string_view kMountTarget = "kestro_desktop_lib::commands::mount";
inline constexpr std::string_view kFallbackMountPath = "~/Library/CloudStorage/Kestro";
inline constexpr std::string_view kMountPathManagedError =
    "Mount path is managed by macOS File Provider and cannot be changed";
inline constexpr std::string_view kExtensionMissingError =
    "File Provider extension not found. Build the application bundle with the extension inside "
    "it (./dev run builds and starts the bundle).";

std::optional<std::string> resolve_file_provider_folder(
    const vfs::file_provider::DomainEnvironment& env);

void auto_register_file_provider_domain(const app::AppHandle& app);

// The command bodies.
Result<json::Value> get_mount_state_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> get_mount_path_preference_command(const CommandContext& context,
                                                      const CommandArgs&);
Result<json::Value> select_mount_path_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> mount_filesystem_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> unmount_filesystem_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> clear_mount_path_preference_command(const CommandContext& context,
                                                        const CommandArgs&);
Result<json::Value> reset_file_provider_domain_command(const CommandContext& context,
                                                       const CommandArgs&);

}  // namespace kestro::commands
