// Where a user's database lives: "<container>/<user_id>/sync_v1.db".
//
// The file name carries the schema generation, so that a later generation gets a file of its
// own and the opening removes the files of other generations (old_database_files.h). Pure
// functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::db {

// The schema generation of the database file.
inline constexpr int kDatabaseFileVersion = 1;

// "sync_v1.db": "sync_v{}.db" filled with `kDatabaseFileVersion`.
std::string database_file_name();

// The database file of `user_id` inside the app-group container. The identifier becomes one
// folder name, so one that is empty, "." or "..", or that holds "/", "\" or a NUL character is
// refused with the error "User id cannot be used as a database folder name" (nothing touches
// the file system here).
Result<std::filesystem::path> database_path(const std::filesystem::path& container,
                                            std::string_view user_id);

}  // namespace kestro::db
