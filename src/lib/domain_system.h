// The File Provider system of the program on Linux: `LinuxFileProviderSystem` over the home
// folder, with the domain's extension started and watched by the application (the bundle's
// "PlugIns/KestroFileProvider.appex/Contents/MacOS/KestroFileProvider", serving its socket in
// the socket folder and mounting the domain's root folder when `mount` is on) and the root
// folder in the file manager's sidebar (the GTK bookmarks file). Without the extension in the
// bundle no process is started.
//
// `mount_state_reporter` turns the extensions' mount reports into the application state's
// mount state: "Mounted" with the folder and the clock's time, "Unmounted" for a folder
// ejected or taken down with its extension, or "Error" with the reason (the frontend shows it
// as it shows a failed registration). The state is held weakly; reports after
// its end are dropped. Any thread.
//
// `moved_aside_notifier` tells the user, with a desktop notification (`notify`), where the files
// found in the domain's folder before its mount were moved (title "Files moved aside"); a
// notification that cannot be shown is logged (WARN). Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.h"
#include "platform/fileprovider/extension_supervisor.h"
#include "platform/fileprovider/linux_system.h"
#include "state/app_state.h"

namespace kestro::lib {

struct DomainSystemPaths {
  std::filesystem::path home;
  std::optional<std::filesystem::path> executable;  // the running program
  std::filesystem::path socket_dir;
  std::filesystem::path bookmarks_file;
  bool mount = false;
};

struct DomainSystem {
  std::shared_ptr<platform::fileprovider::LinuxFileProviderSystem> system;
  std::shared_ptr<platform::fileprovider::ExtensionSupervisor> extensions;  // null: none bundled
};

// The extension's executable inside the bundle of `executable`.
std::optional<std::filesystem::path> extension_executable(
    const std::optional<std::filesystem::path>& executable);

DomainSystem make_domain_system(const DomainSystemPaths& paths);

// The notification's texts for a folder that received what a mount point held.
inline constexpr std::string_view kMovedAsideTitle = "Files moved aside";
std::string moved_aside_text(const platform::fileprovider::MovedAsideReport& report);

using Notify = std::function<Status(std::string_view title, std::string_view body)>;
platform::fileprovider::MovedAsideListener moved_aside_notifier(Notify notify);

platform::fileprovider::MountListener mount_state_reporter(std::weak_ptr<state::AppState> state,
                                                           const time::Clock& clock);

}  // namespace kestro::lib
