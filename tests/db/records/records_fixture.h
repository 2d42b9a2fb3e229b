// A migrated database per test, and rows written with plain SQL whose every value names its
// column: a text column holds its own name, an integer column 100 plus its position, a
// boolean column its position's parity. A decoder that reads any field from the wrong column
// then yields a value that differs from the expected record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations/migrations.h"
#include "db/migrations/runner.h"
#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"

namespace kestro::db::testing {

class RecordsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_ / "sync_v1.db");
    ASSERT_TRUE(c) << c.error().chain();
    db_.emplace(std::move(*c));
    auto applied = run_pending_migrations(*db_, MIGRATIONS);
    ASSERT_TRUE(applied) << applied.error().chain();
  }

  Connection& db() { return *db_; }

  void sql(const std::string& text) {
    auto done = db().execute_batch(text);
    ASSERT_TRUE(done) << text << ": " << done.error().chain();
  }

  // The expected values of a row written by `insert_named_row` over `columns`.
  class Layout {
   public:
    explicit Layout(std::span<const std::string_view> columns) : columns_(columns) {}
    std::int64_t num(std::string_view column) const {
      return 100 + static_cast<std::int64_t>(index(column));
    }
    bool flag(std::string_view column) const { return index(column) % 2 == 1; }
    std::span<const std::string_view> columns() const { return columns_; }

   private:
    std::size_t index(std::string_view column) const {
      auto it = std::find(columns_.begin(), columns_.end(), column);
      EXPECT_NE(it, columns_.end()) << column;
      return static_cast<std::size_t>(it - columns_.begin());
    }
    std::span<const std::string_view> columns_;
  };

  // Writes one row of `table` with the values `Layout` expects, by the declared column types.
  void insert_named_row(std::string_view table, const Layout& layout) {
    auto types = db().query("SELECT name, type FROM pragma_table_info(?)",
                            std::vector<BindValue>{std::string(table)}, false);
    ASSERT_TRUE(types) << types.error().chain();
    ASSERT_EQ(types->size(), layout.columns().size()) << table;
    std::string names;
    std::string values;
    for (std::size_t i = 0; i < types->size(); ++i) {
      const Row& row = (*types)[i];
      const std::string& name = std::get<std::string>(row.at(0));
      // The full-row column list must follow the table order that the decoders follow.
      EXPECT_EQ(name, layout.columns()[i]) << table;
      const std::string& type = std::get<std::string>(row.at(1));
      if (!names.empty()) {
        names += ", ";
        values += ", ";
      }
      names += name;
      if (type.find("BOOLEAN") != std::string::npos) {
        values += layout.flag(name) ? "1" : "0";
      } else if (type.find("INT") != std::string::npos) {
        values += std::to_string(layout.num(name));
      } else {
        values += "'" + name + "'";
      }
    }
    sql("INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + values + ")");
  }

 private:
  kestro::testing::TempDir dir_;
  std::optional<Connection> db_;
};

// Designated initialisers of an expected record `R` written by `insert_named_row`.
#define KESTRO_TEXT(f) .f = #f
#define KESTRO_NUM(f) .f = static_cast<decltype(R::f)>(layout.num(#f))
#define KESTRO_FLAG(f) .f = layout.flag(#f)

}  // namespace kestro::db::testing
