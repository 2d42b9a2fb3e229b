/*
 * Reads workspace folders one row at a time and follows their parent links to build a path of
 * names. The walk collects names from the bottom up and reverses them at the end.
 */
#include "commands/files/folder_walk.h"

#include <algorithm>
#include <set>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/statements/workspace_nodes.h"

namespace kestro::commands {

Result<std::pair<std::string, std::string>> load_workspace_folder_entry(
    db::Connection& connection, std::string_view folder_id) {
  return db::load_first_record(connection, db::select_workspace_folder_name_and_parent(folder_id),
                               db::decode_text_pair_row);
}

// With C inside B inside A, starting at C and stopping at A reads C and B and answers B, C. Equal
// start and stop identifiers give an empty list without a query.
std::vector<std::string> walk_workspace_folders(db::Connection& connection,
                                                std::string_view start_id,
                                                std::string_view stop_id) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  std::string current(start_id);
  while (current != stop_id) {
    // Checked before the query, so in a cycle each folder is read and named once before the walk
    // ends.
    if (!seen.insert(current).second) {
      KESTRO_LOG_DEBUG(kFilesTarget, "walk_workspace_folders: folder lookup ended",
                       log::field("folder_id", current),
                       log::field("error", "folder chain repeats"));
      break;
    }
    auto entry = load_workspace_folder_entry(connection, current);
    if (!entry) {
      KESTRO_LOG_DEBUG(kFilesTarget, "walk_workspace_folders: folder lookup ended",
                       log::field("folder_id", current), log::field("error", entry.error()));
      break;
    }
    names.push_back(std::move(entry->first));
    current = std::move(entry->second);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

}  // namespace kestro::commands
