/*
 * Builds the container's path from `HOME` and makes sure the folder exists, with one shared
 * warning for a failure of either step.
 */
#include "path/app_group.h"

#include <cstdlib>

#include "core/log/log.h"
#include "path/owner_only.h"

namespace kestro::path {

namespace {

constexpr std::string_view kTarget = "kestro_desktop_lib::path";

void warn_unavailable() {
  KESTRO_LOG_WARN(kTarget,
                  "App group container not available — check entitlements for "
                  "K4T7R2M9QZ.kestro.desktop");
}

}  // namespace

std::optional<std::filesystem::path> app_group_container_path() {
  const char* home = std::getenv("HOME");
  // The null test comes first because the others read the string. A relative value would make the
  // folder depend on the working directory.
  if (home == nullptr || home[0] == '\0' || !std::filesystem::path(home).is_absolute()) {
    warn_unavailable();
    return std::nullopt;
  }
  std::filesystem::path dir =
      std::filesystem::path(home) / "Library" / "Group Containers" / kAppGroupIdentifier;
  if (!ensure_private_dir(dir)) {
    warn_unavailable();
    return std::nullopt;
  }
  return dir;
}

}  // namespace kestro::path
