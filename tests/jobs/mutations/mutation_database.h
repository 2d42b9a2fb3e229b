// A user database opened the way the application opens it, fresh for each test, with helpers
// that put rows in and read them back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/time/manual_clock.h"
#include "db/pool/db_pool.h"
#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"
#include "support/sql_reading/sql_reading_members.h"
#include "support/sql_reading/user_database.h"

namespace kestro::mutations::testing {

// Gives each test a new on-disk database in its own temporary directory and a small set of row
// writers on top of it. SetUp opens the file before the test body runs, and the writers and the
// inherited SQL reading helpers then work on that one connection. Jobs go to container "ws1" by
// default, while folders and files belong to "c1", so a test that joins the two has to pass the
// container id to the job itself.
class MutationDatabase : public ::testing::Test, public kestro::testing::SqlReading {
 protected:
  // The wrapper stops SetUp when the open records a fatal failure; googletest then skips the test
  // body, so no test runs against a database that did not open.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(database_.open(dir_ / "user" / "sync_v1.db")); }

  db::Connection& db() override { return database_.connection(); }
  db::DbPool& pool() { return database_.pool(); }

  // Inserts a mutation job row and returns its id.
  std::int32_t add_job(const std::string& node_id, const std::string& payload_json,
                       const std::string& status = "active",
                       const std::string& state_json = "\"Pending\"",
                       const std::string& mutation_type = "rename",
                       const std::string& container_type = "workspace",
                       const std::string& container_id = "ws1") {
    // The status column and the state JSON are written independently, so a test can store a pair
    // that disagrees, such as "pushed" with "\"Pending\"". The state is JSON text, so the inner
    // quotes are part of the stored value.
    return kestro::testing::insert_job(db(), {.mutation_type = mutation_type,
                                              .container_type = container_type,
                                              .container_id = container_id,
                                              .node_type = "folder",
                                              .node_id = node_id,
                                              .payload_json = payload_json,
                                              .state_json = state_json,
                                              .status = status});
  }

  // A folder or file of container "c1"; `table` names the workspace or share table.
  void add_folder(const std::string& table, const std::string& folder_id, const std::string& parent,
                  const std::string& name = "f") {
    kestro::testing::insert_folder(db(), {.kind = kind_of(table, "workspace_folders"),
                                          .container_id = "c1",
                                          .folder_id = folder_id,
                                          .parent = parent,
                                          .name = name});
  }
  void add_file(const std::string& table, const std::string& file_id, const std::string& parent) {
    kestro::testing::insert_file(db(), {.kind = kind_of(table, "workspace_files"),
                                        .container_id = "c1",
                                        .file_id = file_id,
                                        .parent = parent});
  }

  std::int32_t add_upload(const std::string& target_json) {
    return kestro::testing::insert_upload(db(), target_json);
  }

  // Declared before the database, so it is destroyed after it: the database goes first and the
  // directory that holds its file last.
  kestro::testing::TempDir dir_;
  time::ManualClock clock_;
  kestro::testing::UserDatabase database_;

 private:
  // A name other than the given workspace table yields "share", so a misspelt table name is not
  // noticed here.
  static std::string kind_of(const std::string& table, const std::string& workspace_table) {
    return table == workspace_table ? "workspace" : "share";
  }
};

}  // namespace kestro::mutations::testing
