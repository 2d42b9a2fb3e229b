#include "db/migrations/query_indexes.h"

namespace kestro::db {
namespace {

// The (container, parent, name) indexes serve the (container, parent) look-ups as well, so
// the two-column ones of earlier versions are dropped once the new ones exist.
constexpr std::string_view kQueryIndexes =
    "CREATE INDEX IF NOT EXISTS idx_workspace_folders_container_parent_name "
    "ON workspace_folders (workspace_id, parent, name);"
    "CREATE INDEX IF NOT EXISTS idx_workspace_files_container_parent_name "
    "ON workspace_files (workspace_id, parent, name);"
    "CREATE INDEX IF NOT EXISTS idx_share_folders_container_parent_name "
    "ON share_folders (share_id, parent, name);"
    "CREATE INDEX IF NOT EXISTS idx_share_files_container_parent_name "
    "ON share_files (share_id, parent, name);"
    "DROP INDEX IF EXISTS idx_workspace_folders_container_parent;"
    "DROP INDEX IF EXISTS idx_workspace_files_container_parent;"
    "DROP INDEX IF EXISTS idx_share_folders_container_parent;"
    "DROP INDEX IF EXISTS idx_share_files_container_parent;";

}  // namespace

Status create_query_indexes(Connection& connection) {
  return connection.execute_batch(kQueryIndexes);
}

}  // namespace kestro::db
