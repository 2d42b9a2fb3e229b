/*
 * Names the domain and derives the paths of the extension and the bundle from the executable's
 * path. Both paths start from `contents_dir`, so they agree on one layout, and only
 * `is_extension_bundled` checks that something is there.
 */
#include "vfs/file_provider/identity.h"

#include <system_error>

namespace kestro::vfs::file_provider {

namespace fs = std::filesystem;

platform::fileprovider::Domain file_provider_domain() {
  return {std::string(kDomainIdentifier), std::string(kDomainDisplayName)};
}

std::optional<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

namespace {
// The folder two levels above the executable ("Contents" for ".../Contents/MacOS/exe").
std::optional<fs::path> contents_dir(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  const fs::path dir = executable->parent_path();
  // The root folder is its own parent, so "/exe" is refused here, as is the relative "bin/exe".
  if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  return dir.parent_path();
}
}  // namespace

std::optional<fs::path> extension_bundle_path(const std::optional<fs::path>& executable) {
  auto contents = contents_dir(executable);
  if (!contents) return std::nullopt;
  return *contents / "PlugIns" / "KestroFileProvider.appex";
}

std::optional<fs::path> app_bundle_path(const std::optional<fs::path>& executable) {
  auto contents = contents_dir(executable);
  // Needs one level more than the extension's path: "/MacOS/exe" has the contents folder "/" but
  // no bundle above it.
  if (!contents || !contents->has_parent_path() || contents->parent_path() == *contents) {
    return std::nullopt;
  }
  return contents->parent_path();
}

bool is_extension_bundled(const std::optional<fs::path>& executable) {
  auto path = extension_bundle_path(executable);
  if (!path) return false;
  std::error_code ec;
  // An error during the check counts as absent.
  const bool present = fs::exists(*path, ec);
  return present && !ec;
}

}  // namespace kestro::vfs::file_provider
