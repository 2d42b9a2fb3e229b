/*
 * Fills a database with fixed rows through bound INSERT statements. The single-row functions write
 * the workspace id w1 into each row, which insert_acme_workspace creates, and the flat folder and
 * the tree are built by calling them in a loop. Ids and names come from counters and dates are
 * constants, so the same calls give the same rows.
 */
#include "support/workspace_rows.h"

#include <vector>

#include "support/sql_reading/sql_reading.h"

namespace kestro::bench {

namespace {

// A file of 4 KiB with a hash of its own.
void insert_text_file(db::Connection& c, const std::string& id, const std::string& name,
                      const std::string& parent) {
  // The id at the end of a fixed prefix keeps the hashes apart; nothing is computed from content,
  // and the length varies with the id.
  insert_workspace_file(c, id, name, parent, 4096,
                        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0" + id);
}

}  // namespace

// The workspace's org_domain repeats the domain of the organisation row, so the two values must
// change together.
void insert_acme_workspace(db::Connection& c) {
  testing::sql(
      c, "INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('o1', 'r', 'acme', 'Acme')");
  testing::sql(c,
               "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
               "perm_member_manage, intelligence, user_status, org_domain) "
               "VALUES ('w1', 'r', 'w1', 'W', 'm', 'a', 0, 'joined', 'acme')");
}

void insert_workspace_folder(db::Connection& c, const std::string& id, const std::string& name,
                             const std::string& parent) {
  testing::sql(c,
               "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, "
               "version, created, modified, restricted, dmca, locked) VALUES (?, 'w1', 'r', ?, "
               "?, 'v', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 0, 0, 0)",
               {testing::text(id), testing::text(name), testing::text(parent)});
}

void insert_workspace_file(db::Connection& c, const std::string& id, const std::string& name,
                           const std::string& parent, std::int64_t size, const std::string& hash) {
  testing::sql(c,
               "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, "
               "version, created, modified, size, hash, hash_algo, mimetype, mimecategory, "
               "restricted, dmca, locked, node_type) VALUES (?, 'w1', "
               "'2026-01-01T00:00:00+00:00', ?, ?, 'v1', '2026-01-01T00:00:00Z', "
               "'2026-03-04T05:06:07.123456Z', ?, ?, 'sha256', 'text/plain', 'text', 0, 0, 0, "
               "'file')",
               {testing::text(id), testing::text(name), testing::text(parent), db::BindValue(size),
                testing::text(hash)});
}

void insert_flat_folder(db::Connection& c, const std::string& id, int children) {
  insert_workspace_folder(c, id, "Big", "w1");
  for (int i = 0; i < children; ++i) {
    const std::string n = std::to_string(i);
    // The ids hold no trace of the folder, so a second flat folder in the same database would
    // repeat them.
    insert_text_file(c, "file-" + n, "document " + n + ".txt", id);
  }
}

void insert_workspace_tree(db::Connection& c, int nodes) {
  // A queue of folders still to fill: next walks it while new folders are appended, which gives
  // the breadth-first order.
  std::vector<std::string> folders{"w1"};
  int index = 0;
  for (std::size_t next = 0; index < nodes && next < folders.size(); ++next) {
    // A copy, since push_back below may move the vector's strings and leave a reference dangling.
    const std::string parent = folders[next];
    // index runs on across folders and keeps the ids unique. With 50 nodes, w1 gets n0 to n19, n0
    // gets n20 to n39, and n10 gets n40 to n49.
    for (int i = 0; i < 20 && index < nodes; ++i, ++index) {
      const std::string id = "n" + std::to_string(index);
      // True for i of 0 and 10, so a full folder adds two to the queue and uses up one.
      if (i % 10 == 0) {
        insert_workspace_folder(c, id, "folder " + id, parent);
        folders.push_back(id);
      } else {
        insert_text_file(c, id, "document " + id + ".txt", parent);
      }
    }
  }
}

}  // namespace kestro::bench
