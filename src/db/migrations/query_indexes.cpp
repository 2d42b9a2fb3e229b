#include "db/migrations/query_indexes.h"

namespace kestro::db {
namespace {

constexpr std::string_view kQueryIndexes =
    "CREATE INDEX IF NOT EXISTS idx_workspace_folders_container_parent "
    "ON workspace_folders (workspace_id, parent);"
    "CREATE INDEX IF NOT EXISTS idx_workspace_files_container_parent "
    "ON workspace_files (workspace_id, parent);"
    "CREATE INDEX IF NOT EXISTS idx_share_folders_container_parent "
    "ON share_folders (share_id, parent);"
    "CREATE INDEX IF NOT EXISTS idx_share_files_container_parent "
    "ON share_files (share_id, parent);";

}  // namespace

Status create_query_indexes(Connection& connection) {
  return connection.execute_batch(kQueryIndexes);
}

}  // namespace kestro::db
