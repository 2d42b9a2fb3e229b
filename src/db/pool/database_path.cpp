/*
 * Builds a user's database path purely from strings, checking the identifier before it becomes a
 * folder name.
 */
#include "db/pool/database_path.h"

#include <fmt/format.h>

namespace kestro::db {

std::string database_file_name() { return fmt::format("sync_v{}.db", kDatabaseFileVersion); }

Result<std::filesystem::path> database_path(const std::filesystem::path& container,
                                            std::string_view user_id) {
  // The explicit length 3 keeps the NUL in the search set; a bare literal would end before it.
  const bool usable = !user_id.empty() && user_id != "." && user_id != ".." &&
                      user_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!usable) return fail("User id cannot be used as a database folder name");
  return container / std::filesystem::path(std::string(user_id)) / database_file_name();
}

}  // namespace kestro::db
