// A database file migrated to the current schema, fresh for each test, with helpers that
// run statements and read rows back with plain SQL.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/migrations/migrations.h"
#include "db/migrations/runner.h"
#include "db/sql/run.h"
#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/sql_reading.h"

namespace kestro::db::testing {

class MigratedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = open();
    ASSERT_TRUE(connection_.has_value());
    auto applied = run_pending_migrations(*connection_, MIGRATIONS);
    ASSERT_TRUE(applied) << applied.error().chain();
  }
  void TearDown() override { connection_.reset(); }

  Connection& db() { return *connection_; }

  // A second connection on the same file.
  std::optional<Connection> open() {
    auto c = Connection::open(dir_ / "sync_v1.db");
    EXPECT_TRUE(c) << c.error().chain();
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  // Runs a write that must succeed; returns the rows changed.
  template <class S>
  std::int64_t run(const S& statement) {
    auto changed = execute(db(), statement);
    EXPECT_TRUE(changed) << statement.text() << ": " << changed.error().chain();
    return changed ? *changed : -1;
  }

  // Loads the rows of a select that must succeed.
  std::vector<Row> load(const Select& statement) {
    auto rows = load_all(db(), statement);
    EXPECT_TRUE(rows) << statement.text() << ": " << rows.error().chain();
    return rows ? std::move(*rows) : std::vector<Row>();
  }

  std::optional<Row> first(const Select& statement) {
    auto row = load_first(db(), statement);
    EXPECT_TRUE(row) << statement.text() << ": " << row.error().chain();
    return row ? std::move(*row) : std::nullopt;
  }

  // Plain SQL, for reading rows back and for setting up rows no statement writes.
  std::vector<Row> sql(const std::string& text, std::vector<BindValue> binds = {}) {
    auto rows = db().query(text, binds, false);
    EXPECT_TRUE(rows) << text << ": " << rows.error().chain();
    return rows ? std::move(*rows) : std::vector<Row>();
  }
  Row sql_row(const std::string& text, std::vector<BindValue> binds = {}) {
    std::vector<Row> rows = sql(text, std::move(binds));
    EXPECT_EQ(rows.size(), 1u) << text;
    return rows.empty() ? Row() : rows.front();
  }

  // The first column of every row, as text ("NULL" for NULL, numbers in decimal).
  static std::vector<std::string> texts(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& row : rows) out.push_back(text(row.at(0)));
    return out;
  }
  static std::string text(const SqlValue& value) { return kestro::testing::as_text(value); }

 private:
  kestro::testing::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  std::optional<Connection> connection_;
};

}  // namespace kestro::db::testing
