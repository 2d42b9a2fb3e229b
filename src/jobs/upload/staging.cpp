#include "jobs/upload/staging.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace kestro::upload {
namespace {

namespace fs = std::filesystem;

// `inner` lies below `outer` (both resolved, both absolute).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (outer_end != outer.end()) {
    // A final empty element of "a/b/" is no real component.
    if (std::next(outer_end) != outer.end() || !outer_end->empty()) return false;
  }
  return inner_at != inner.end() && !inner_at->empty();
}

}  // namespace

Status check_staged_path(std::string_view temp_file_path, std::span<const fs::path> folders) {
  const auto refused = [&] {
    return fail(
        fmt::format("Staged file {} is outside the upload staging folders", temp_file_path));
  };
  const fs::path path(temp_file_path);
  if (temp_file_path.empty() || !path.is_absolute()) return refused();
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return refused();
  for (const fs::path& folder : folders) {
    if (folder.empty() || !folder.is_absolute()) continue;
    // A staging folder that is itself a link is no staging folder: what it names is not ours.
    if (struct stat info{}; ::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) continue;
    const fs::path root = fs::weakly_canonical(folder, error);
    if (error) continue;
    if (lies_inside(resolved, root)) return ok();
  }
  return refused();
}

}  // namespace kestro::upload
