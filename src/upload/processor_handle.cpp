/*
 * Collects the folders in which staged copies may lie from the sources that are available. A
 * source that yields nothing is left out, so the list can be empty, and no folder is created or
 * tested for existence here.
 */
#include "upload/processor_handle.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "platform/fileprovider/manager.h"
#include "vfs/file_provider/identity.h"

namespace kestro::upload {

std::vector<std::filesystem::path> default_staging_folders(const app::AppHandle& app) {
  std::vector<std::filesystem::path> folders;
  if (std::optional<std::filesystem::path> container = app.app_group_container()) {
    folders.push_back(*container / "uploads");
  }
  // A non-empty variable replaces the domain's temporary folder instead of adding to it; an empty
  // one counts as unset.
  if (const char* dir = std::getenv("KESTRO_EXTENSION_TEMP_DIR"); dir != nullptr && *dir != '\0') {
    folders.push_back(std::filesystem::path(dir) / "uploads");
  } else if (const auto& system = app.domain().system) {
    const platform::fileprovider::Domain domain{
        std::string(vfs::file_provider::kDomainIdentifier),
        std::string(vfs::file_provider::kDomainDisplayName)};
    if (std::shared_ptr<platform::fileprovider::DomainManager> manager =
            system->manager_for_domain(domain)) {
      if (auto temporary = manager->temporary_directory())
        folders.push_back(*temporary / "uploads");
    }
  }
  return folders;
}

}  // namespace kestro::upload
