/*
 * Writes single container and node rows for tests. Workspaces and shares are built as records and
 * run through the database layer's own upsert statements, while folders and files are spelled out
 * as SQL and go through `sql`. Each helper returns void, which gtest's fatal assertions require,
 * and a fatal failure ends just the helper, so a caller that must stop as well has to check for
 * it.
 */
#include "support/sql_reading/container_rows.h"

#include <gtest/gtest.h>

#include "db/sql/run.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"
#include "support/sql_reading/sql_reading.h"

namespace kestro::testing {
namespace {

// Shared by both container helpers, so their rows carry the same stamp and a later refresh with
// another stamp shows up as a change.
constexpr const char* kListedStamp = "2026-01-01T00:00:00+00:00";

}  // namespace

// The id doubles as name and folder name, so distinct ids give distinct names.
void insert_workspace(db::Connection& db, const std::string& id, const std::string& status) {
  db::WorkspaceRecord record;
  record.workspace_id = id;
  record.refreshed = kListedStamp;
  record.folder_name = id;
  record.name = id;
  record.perm_join = "member";
  record.perm_member_manage = "admin";
  record.user_status = status;
  auto done = db::execute(db, db::upsert_workspace(record));
  ASSERT_TRUE(done) << done.error().chain();
}

void insert_share(db::Connection& db, const std::string& id, const std::string& status) {
  db::ShareRecord record;
  record.share_id = id;
  record.refreshed = kListedStamp;
  record.title = id;
  record.user_status = status;
  auto done = db::execute(db, db::upsert_share(record));
  ASSERT_TRUE(done) << done.error().chain();
}

// The kind names a table and a column; tests only pass "workspace" or "share".
void insert_folder(db::Connection& db, const FolderRow& folder) {
  // The kind is joined into the text because SQL placeholders stand for values, not for table or
  // column names: "share" gives `share_folders` with the column `share_id`. The binds must keep
  // the order of the first eight columns.
  sql(db,
      "INSERT INTO " + folder.kind + "_folders (folder_id, " + folder.kind +
          "_id, refreshed, name, parent, version, created, modified, restricted, dmca, locked) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0)",
      {text(folder.folder_id), text(folder.container_id), text(folder.refreshed), text(folder.name),
       text(folder.parent), text(folder.version), text(folder.created), text(folder.modified)});
}

// Ten placeholders take the nine binds up to `size` and then `zero_since`, past the fixed empty
// texts and zeros between them. An unset `zero_since` is bound as NULL, not as an empty text.
void insert_file(db::Connection& db, const FileRow& file) {
  sql(db,
      "INSERT INTO " + file.kind + "_files (file_id, " + file.kind +
          "_id, refreshed, name, parent, version, created, modified, size, hash, hash_algo, "
          "mimetype, mimecategory, restricted, dmca, locked, zero_since) VALUES (?, ?, ?, ?, ?, "
          "?, ?, ?, ?, '', '', '', '', 0, 0, 0, ?)",
      {text(file.file_id), text(file.container_id), text(file.refreshed), text(file.name),
       text(file.parent), text(file.version), text(file.created), text(file.modified), file.size,
       file.zero_since ? text(*file.zero_since) : db::BindValue(nullptr)});
}

}  // namespace kestro::testing
