// A fresh database file per test, and readers of its schema through SQLite's own catalogue.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/sql_reading.h"

namespace kestro::db {

// The file starts without tables: opening it runs no migrations, so each test decides which ones
// to apply and can look at any stage in between.
class MigrationsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked straight after, because db() dereferences the optional without a test of its own.
    connection_ = reopen();
    ASSERT_TRUE(connection_.has_value());
  }
  void TearDown() override { connection_.reset(); }

  std::filesystem::path file() const { return dir_ / "sync_v1.db"; }
  Connection& db() { return *connection_; }

  // Opens a further connection to the same file and hands it to the caller, leaving the fixture's
  // own one open. Tests use it to see the stored state afresh or to hold a lock against db(). On
  // failure the test is marked failed and the result is empty, so callers check it.
  std::optional<Connection> reopen() {
    auto c = Connection::open(file());
    EXPECT_TRUE(c) << c.error().chain();
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  // A failed query marks the test as failed and gives no rows, so a caller that expects an empty
  // result still cannot pass by mistake.
  std::vector<Row> rows(const std::string& sql, std::vector<BindValue> binds = {}) {
    auto result = db().query(sql, binds, false);
    EXPECT_TRUE(result) << sql << ": " << result.error().chain();
    return result ? std::move(*result) : std::vector<Row>();
  }

  // Expects exactly one row. With none it returns an empty Row, so indexing the result is only
  // valid after a match.
  Row first_row(const std::string& sql) {
    auto all = rows(sql);
    EXPECT_EQ(all.size(), 1u) << sql;
    return all.empty() ? Row() : all.front();
  }

  static std::string text(const SqlValue& value) { return kestro::testing::as_text(value); }

  // Includes SQLite's own tables, such as sqlite_sequence, which appears with the first
  // AUTOINCREMENT table.
  std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const Row& row : rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      names.push_back(text(row[0]));
    }
    return names;
  }

  bool has_table(const std::string& name) {
    return !rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).empty();
  }

  // "name TYPE[ NOT NULL][ DEFAULT x][ PK]" per column, in table order.
  std::vector<std::string> column_definitions(const std::string& table) {
    std::vector<std::string> columns;
    for (const Row& row : rows(
             "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table})) {
      std::string column = text(row[0]) + " " + text(row[1]);
      if (text(row[2]) == "1") column += " NOT NULL";
      // dflt_value is NULL when the column has no DEFAULT clause. Otherwise it is the SQL text of
      // the default, so a string default keeps its quotes.
      if (!std::holds_alternative<std::nullptr_t>(row[3])) column += " DEFAULT " + text(row[3]);
      // pk is the column's position in the primary key, counted from 1, so the second column of a
      // compound key has 2 and is marked as well.
      if (text(row[4]) != "0") column += " PK";
      columns.push_back(column);
    }
    return columns;
  }

  std::string index_columns(const std::string& index) {
    std::string columns;
    for (const Row& row : rows("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index})) {
      if (!columns.empty()) columns += ", ";
      columns += text(row[0]);
    }
    return columns;
  }

  // The indices created by name: "name ON table (columns)".
  std::vector<std::string> named_indices() {
    std::vector<std::string> indices;
    // SQLite stores no SQL text for the indices it creates itself for constraints, so this
    // condition leaves just those made with CREATE INDEX.
    for (const Row& row : rows("SELECT name, tbl_name FROM sqlite_master"
                               " WHERE type = 'index' AND sql IS NOT NULL")) {
      indices.push_back(text(row[0]) + " ON " + text(row[1]) + " (" + index_columns(text(row[0])) +
                        ")");
    }
    return indices;
  }

  // The unique keys behind UNIQUE and non-integer PRIMARY KEY constraints: "table (columns)".
  std::vector<std::string> unique_keys() {
    std::vector<std::string> keys;
    for (const std::string& table : table_names()) {
      // Origin 'u' is a UNIQUE constraint and 'pk' a primary key, while CREATE UNIQUE INDEX has
      // 'c' and is left out. An INTEGER PRIMARY KEY is the rowid itself and has no index to list.
      for (const Row& row :
           rows("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND origin IN "
                "('u', 'pk')",
                {table})) {
        keys.push_back(table + " (" + index_columns(text(row[0])) + ")");
      }
    }
    return keys;
  }

  // The whole schema as SQLite records it, for before/after comparisons.
  std::vector<Row> schema() {
    // Sorted by type and name so that the order of creation does not count. The sql column is the
    // stored text, so even a difference in spacing makes two schemas unequal.
    return rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  }

  // Leaves out node_type and zero_since, so the statement works before and after the migrations
  // that add them, and shows their defaults afterwards. The ids are not escaped and must not
  // contain a quote.
  static std::string insert_workspace_file(const std::string& file_id,
                                           const std::string& workspace_id) {
    return "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version,"
           " created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca,"
           " locked) VALUES ('" +
           file_id + "', '" + workspace_id +
           "', 't', 'n', 'p', 'v', 'c', 'm', 0, 'h', 'a', 'mt', 'mc', 0, 0, 0)";
  }

 private:
  // Has to come before dir_, whose initialiser reads its path. connection_ is last and so is
  // destroyed before the directory.
  kestro::testing::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  std::optional<Connection> connection_;
};

}  // namespace kestro::db
