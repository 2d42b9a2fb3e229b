/*
 * Replaces an installed folder in two phases: tar first unpacks into a sibling while the installed
 * folder keeps its name, then two renames exchange them. Both siblings share the bundle's parent
 * folder, which normally keeps the renames on one file system, where they move names and not data.
 */
#include "platform/shell/updater/bundle_swap.h"

#include <fmt/format.h>

namespace kestro::shell {

Status install_by_swap(const std::filesystem::path& bundle, const std::filesystem::path& archive,
                       platform::process::ProcessRunner& runner) {
  const std::filesystem::path fresh = bundle.string() + ".new";
  const std::filesystem::path old = bundle.string() + ".old";
  std::error_code ec;
  std::filesystem::remove_all(fresh, ec);
  std::filesystem::create_directories(fresh, ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", fresh.string(), ec.message()));
  auto status =
      runner.run({"tar", "-xzf", archive.string(), "-C", fresh.string(), "--no-same-owner"});
  if (!status || *status != 0) {
    std::filesystem::remove_all(fresh, ec);
    if (!status) return fail(status.error().context("Failed to unpack the update"));
    return fail(fmt::format("Failed to unpack the update: tar ended with status {}", *status));
  }
  // A directory cannot be renamed onto one that has contents, so a folder left under the old name
  // would make the next rename fail.
  std::filesystem::remove_all(old, ec);
  std::filesystem::rename(bundle, old, ec);
  if (ec) return fail(fmt::format("Failed to move the installed bundle aside: {}", ec.message()));
  std::filesystem::rename(fresh, bundle, ec);
  if (ec) {
    std::error_code back;
    std::filesystem::rename(old, bundle, back);  // put the installed bundle back
    return fail(fmt::format("Failed to move the new bundle in place: {}", ec.message()));
  }
  std::filesystem::remove_all(old, ec);
  return {};
}

}  // namespace kestro::shell
