// The domain's identity and the presence check of the extension in the application bundle.
//
// The bundle layout: the running executable lies in "<bundle>/Contents/MacOS/"; the extension
// is "<bundle>/Contents/PlugIns/KestroFileProvider.appex". The executable's path is a
// parameter so tests can place a bundle in a temporary folder; `current_executable_path`
// answers the real one (from /proc/self/exe). Pure functions apart from the file checks; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fileprovider/domain.h"

namespace kestro::vfs::file_provider {

inline constexpr std::string_view kDomainIdentifier = "kestro.sync";
inline constexpr std::string_view kDomainDisplayName = "Kestro";

// A new instance on every call; all of them name the same domain.
platform::fileprovider::Domain file_provider_domain();

std::optional<std::filesystem::path> current_executable_path();

// "<contents>/PlugIns/KestroFileProvider.appex", or nothing when the executable's path has
// fewer than two ancestors.
std::optional<std::filesystem::path> extension_bundle_path(
    const std::optional<std::filesystem::path>& executable);

// The bundle itself: the parent of the contents folder (for Launch Services).
std::optional<std::filesystem::path> app_bundle_path(
    const std::optional<std::filesystem::path>& executable);

// True when the extension's path can be formed and its metadata read.
bool is_extension_bundled(const std::optional<std::filesystem::path>& executable);

}  // namespace kestro::vfs::file_provider
