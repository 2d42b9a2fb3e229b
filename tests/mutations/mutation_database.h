// A user database opened the way the application opens it, fresh for each test, with helpers
// that put rows in and read them back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time/manual_clock.h"
#include "db/pool/open_database.h"
#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"

namespace kestro::mutations::testing {

// Holds one database file and one connection for the length of a test. SetUp opens the pool and
// borrows the connection that db() hands out, so nothing else here works before it has succeeded.
// Inserts go through sql(), while value() and column() turn results into strings that a test can
// compare directly. All of them share that one connection.
class MutationDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::open_database(dir_ / "user" / "sync_v1.db");
    ASSERT_TRUE(pool) << pool.error().chain();
    pool_.emplace(std::move(*pool));
    // Borrowed from the pool already moved into the member, which lives as long as the fixture,
    // not from the local result.
    auto c = pool_->get();
    ASSERT_TRUE(c) << c.error().chain();
    conn_.emplace(std::move(*c));
  }

  db::Connection& db() { return **conn_; }

  // A failed ASSERT leaves only this helper; the calling test or insert helper runs on with the
  // failure recorded.
  void sql(const std::string& text, std::vector<db::BindValue> binds = {}) {
    auto done = db().execute(text, binds, false);
    ASSERT_TRUE(done) << text << ": " << done.error().chain();
  }

  // The single text (or "NULL") of a one-column, one-row select.
  std::string value(const std::string& text, std::vector<db::BindValue> binds = {}) {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed query
    // therefore also yields "<no row>", besides the recorded failure.
    auto rows = db().query(text, binds, false);
    EXPECT_TRUE(rows) << text << ": " << rows.error().chain();
    if (!rows || rows->empty()) return "<no row>";
    const db::SqlValue& v = rows->front().at(0);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    // Reached for SQL NULL and for any other value that is neither text nor integer, such as a
    // real.
    return "NULL";
  }

  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& text) {
    auto rows = db().query(text, {}, false);
    EXPECT_TRUE(rows) << text << ": " << rows.error().chain();
    std::vector<std::string> out;
    // A failed query gives an empty list, just like a select without rows, but the test is already
    // marked failed.
    if (!rows) return out;
    for (const db::Row& row : *rows) {
      const db::SqlValue& v = row.at(0);
      if (const auto* s = std::get_if<std::string>(&v)) {
        out.push_back(*s);
      } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        out.push_back(std::to_string(*i));
      } else {
        out.push_back("NULL");
      }
    }
    return out;
  }

  // Inserts a mutation job row and returns its id.
  std::int32_t add_job(const std::string& node_id, const std::string& payload_json,
                       const std::string& status = "active",
                       const std::string& state_json = "\"Pending\"",
                       const std::string& mutation_type = "rename",
                       const std::string& container_type = "workspace",
                       const std::string& container_id = "ws1") {
    // state_json holds JSON text, so the default state carries its own quotes: "Pending" with
    // them, not the bare word.
    sql("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, "
        "node_id, payload_json, state_json, status_category, created_at, updated_at) VALUES "
        "(?, ?, ?, 'folder', ?, ?, ?, ?, 'old', 'old')",
        {text(mutation_type), text(container_type), text(container_id), text(node_id),
         text(payload_json), text(state_json), text(status)});
    // SQLite keeps this id per connection, so it must be read on the connection that did the
    // insert and before another insert.
    return static_cast<std::int32_t>(db().last_insert_rowid());
  }

  void add_folder(const std::string& table, const std::string& folder_id, const std::string& parent,
                  const std::string& name = "f") {
    // Any table name other than workspace_folders gets the share_id column.
    const std::string container = table == "workspace_folders" ? "workspace_id" : "share_id";
    // Table and column names cannot be bound, so they are joined into the text. The row lands in
    // container 'c1', whereas add_job defaults to 'ws1'.
    sql("INSERT INTO " + table + " (folder_id, " + container +
            ", refreshed, name, parent, version, created, modified, restricted, dmca, locked) "
            "VALUES (?, 'c1', 'r0', ?, ?, 'v0', 'c0', 'm0', 0, 0, 0)",
        {text(folder_id), text(name), text(parent)});
  }

  void add_file(const std::string& table, const std::string& file_id, const std::string& parent) {
    const std::string container = table == "workspace_files" ? "workspace_id" : "share_id";
    sql("INSERT INTO " + table + " (file_id, " + container +
            ", refreshed, name, parent, version, created, modified, size, hash, hash_algo, "
            "mimetype, mimecategory, restricted, dmca, locked) VALUES (?, 'c1', 'r0', 'n', ?, "
            "'v0', 'c0', 'm0', 0, '', '', '', '', 0, 0, 0)",
        {text(file_id), text(parent)});
  }

  std::int32_t add_upload(const std::string& target_json) {
    sql("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at, updated_at) "
        "VALUES ('a.txt', '/tmp/a', ?, 'old', 'old')",
        {text(target_json)});
    return static_cast<std::int32_t>(db().last_insert_rowid());
  }

  static db::BindValue text(const std::string& s) {
    // Naming the string alternative leaves no choice to implicit conversion.
    return db::BindValue(std::in_place_type<std::string>, s);
  }

  // Members are destroyed in reverse order: the connection goes before its pool, and the directory
  // outlives both.
  kestro::testing::TempDir dir_;
  time::ManualClock clock_;
  std::optional<db::DbPool> pool_;
  std::optional<db::PooledConnection> conn_;
};

}  // namespace kestro::mutations::testing
