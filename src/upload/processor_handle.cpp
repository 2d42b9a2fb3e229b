#include "upload/processor_handle.h"

#include <cstdlib>
#include <system_error>

namespace kestro::upload {

std::vector<std::filesystem::path> default_staging_folders(const app::AppHandle& app) {
  std::vector<std::filesystem::path> folders;
  if (std::optional<std::filesystem::path> container = app.app_group_container()) {
    folders.push_back(*container / "uploads");
  }
  if (const char* dir = std::getenv("KESTRO_EXTENSION_TEMP_DIR"); dir != nullptr && *dir != '\0') {
    folders.push_back(std::filesystem::path(dir) / "uploads");
  } else {
    std::error_code error;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(error);
    if (!error) folders.push_back(tmp / "KestroFileProvider" / "uploads");
  }
  return folders;
}

}  // namespace kestro::upload
