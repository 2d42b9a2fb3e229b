/*
 * Runs one select per kind and reads each row as a single text value, the identifier; a failed
 * read comes back as an error, distinct from an empty list.
 */
#include "sync/lists/joined_ids.h"

#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"

namespace kestro::sync {

Result<std::vector<std::string>> load_joined_workspace_ids(db::Connection& connection) {
  return db::load_all_records(connection, db::select_workspace_ids_with_status(),
                              db::decode_text_row);
}

Result<std::vector<std::string>> load_joined_share_ids(db::Connection& connection) {
  return db::load_all_records(connection, db::select_share_ids_with_status(), db::decode_text_row);
}

}  // namespace kestro::sync
