// Custom icons of the folders that stand for organisations, workspaces and shares in the
// domain's root folder.
//
// `build_icon_targets` works the folders out from the database: every organisation (org.icns),
// its joined workspaces (workspace.icns), "Shared with me" (share.icns), each joined share
// below it (portal.icns for the category "portal", else share.icns), and each workspace
// folder that holds a share (share.icns), found through its ancestors. The names come from
// the service, so a target with a name component that is empty, ".", "..", or holds "/" or a
// NUL byte is left out, and so is one whose existing folder resolves outside the root (a
// symbolic link); the ancestor walk stops at a cycle. A failed query drops only its group.
//
// `apply_folder_icons` makes four attempts (at once, then 3, 8 and 15 s after the previous
// one ends), each rebuilding the targets and setting every icon; every outcome is logged
// (target "kestro_desktop_lib::vfs::file_provider::icons"). It blocks its thread for the whole
// run; `icon_thread_main` is the thread body the sync cycle starts.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/cancellation_token.h"
#include "db/pool/db_pool.h"
#include "db/sqlite/connection.h"
#include "platform/fileprovider/folder_icons.h"
#include "vfs/file_provider/environment.h"

namespace kestro::state {
class AppState;
}

namespace kestro::vfs::file_provider {

struct IconTarget {
  std::filesystem::path path;
  std::string icon;

  friend bool operator==(const IconTarget&, const IconTarget&) = default;
};

inline constexpr std::string_view kSharedWithMeFolder = "Shared with me";

std::vector<IconTarget> build_icon_targets(db::Connection& connection,
                                           const std::filesystem::path& root);

// The folder holding the icon files: the bundle's "Resources", or in a development build the
// "KestroFileProvider/icons" folder beside the executable or up to four levels above it.
std::optional<std::filesystem::path> app_resources_path(
    const std::optional<std::filesystem::path>& executable);

struct IconEnvironment {
  DomainEnvironment domain;
  std::shared_ptr<platform::fileprovider::FolderIconSetter> setter;
  // One connection for an attempt, or nothing.
  std::function<std::optional<db::PooledConnection>()> connection;
  std::array<std::chrono::milliseconds, 3> retry_delays{
      std::chrono::seconds(3), std::chrono::seconds(8), std::chrono::seconds(15)};
  // Ends the retries early (the application's shutdown); a wait it cuts short is the last.
  runtime::CancellationToken stop{};
};

// One attempt (1 to 4); answers the number of icons set.
std::size_t apply_folder_icons_attempt(const IconEnvironment& env, int attempt);
void apply_folder_icons(const IconEnvironment& env);

// Takes its connections from the application state's pool.
void icon_thread_main(const state::AppState& state, IconEnvironment env);

}  // namespace kestro::vfs::file_provider
