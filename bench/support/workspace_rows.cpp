#include "support/workspace_rows.h"

#include "support/sql_reading/sql_reading.h"

namespace kestro::bench {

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

}  // namespace kestro::bench
