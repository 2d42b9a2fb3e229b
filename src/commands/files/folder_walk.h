// The chain of workspace folder names between a folder and one of its ancestors.
//
// `load_workspace_folder_entry` reads the name and parent of one `workspace_folders` row
// (limit 1): the pair, "not found" when no row has the identifier, or the database's error.
//
// `walk_workspace_folders` climbs from the start folder by parent links until it reaches the
// stop identifier (exact text comparison) and answers the names met, top-most first: the start
// folder's name is the last one, the stop folder's is not included. A failed lookup ends the
// walk with DEBUG "walk_workspace_folders: folder lookup ended" (fields `folder_id`, `error`),
// and so does an identifier met a second time (parent links that form a cycle), with the
// error "folder chain repeats"; the names found so far are answered either way. Never fails.
//
// Log target "kestro_desktop_lib::commands::files". One query per step on the caller's
// connection, no transaction; the connection's thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "db/sqlite/connection.h"

namespace kestro::commands {

inline constexpr std::string_view kFilesTarget = "kestro_desktop_lib::commands::files";

Result<std::pair<std::string, std::string>> load_workspace_folder_entry(db::Connection& connection,
                                                                        std::string_view folder_id);

std::vector<std::string> walk_workspace_folders(db::Connection& connection,
                                                std::string_view start_id,
                                                std::string_view stop_id);

}  // namespace kestro::commands
