// A migrated user database in a temporary folder, with helpers that put organisations,
// workspaces, shares, nodes and jobs in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/files/temp_dir.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"

namespace kestro::extension::testing {

using kestro::testing::sql;
using kestro::testing::text;

// Base of the data tests. GoogleTest makes a new fixture object for each test, so no rows carry
// over from one to the next. The helpers write straight to the tables through conn().
class DataFixture : public ::testing::Test {
 protected:
  // The wrapper makes a fatal failure inside open() fatal here too, and GoogleTest then skips the
  // test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(db_.open(dir_ / "u1" / "sync_v1.db")); }

  db::Connection& conn() { return db_.connection(); }

  // The domain is derived from the identifier: org("o1") stores "dom-o1", the value workspace()
  // writes for the same org_id.
  void org(const std::string& id, bool visible = true) {
    sql(conn(),
        "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES (?, 'r', ?, ?, ?)",
        {text(id), text("dom-" + id), text("Org " + id), db::BindValue(visible ? 1 : 0)});
  }
  // The org need not exist: only its derived domain is stored, in a second statement after the
  // insert.
  void workspace(const std::string& id, const std::string& org_id,
                 const std::string& status = "joined") {
    kestro::testing::insert_workspace(conn(), id, status);
    sql(conn(), "UPDATE workspaces SET org_domain = ? WHERE workspace_id = ?",
        {text("dom-" + org_id), text(id)});
  }
  // An empty parent_org leaves the column as insert_share wrote it.
  void share(const std::string& id, const std::string& parent_org = "") {
    kestro::testing::insert_share(conn(), id);
    if (!parent_org.empty())
      sql(conn(), "UPDATE shares SET parent_org = ? WHERE share_id = ?",
          {text(parent_org), text(id)});
  }
  // `kind` is "workspace" or "share" in the tests, and a node at the top has its container's
  // identifier as parent. The arguments are all strings, so a swapped pair still compiles.
  void folder(const std::string& kind, const std::string& container, const std::string& id,
              const std::string& parent, const std::string& name) {
    kestro::testing::insert_folder(conn(), {kind, container, id, parent, name});
  }
  void file(const std::string& kind, const std::string& container, const std::string& id,
            const std::string& parent, const std::string& name) {
    kestro::testing::FileRow row{kind, container, id, parent, name};
    kestro::testing::insert_file(conn(), row);
  }
  // Fields not set here keep JobRow's defaults, among them the mutation type, which therefore
  // doesn't follow the payload.
  void job(const std::string& node, const std::string& payload,
           const std::string& status = "active", const std::string& container = "ws1",
           const std::string& kind = "workspace") {
    kestro::testing::JobRow row;
    row.node_id = node;
    row.payload_json = payload;
    row.status = status;
    row.container_id = container;
    row.container_type = kind;
    kestro::testing::insert_job(conn(), row);
  }

  // Declared before db_, so it is destroyed after it: the database goes before its folder does.
  kestro::testing::TempDir dir_;
  kestro::testing::UserDatabase db_;
};

}  // namespace kestro::extension::testing
