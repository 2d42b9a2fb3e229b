// Read statements: a column select, a COUNT(*) select and the fixed last-insert-rowid select.
//
// A statement is a description of its pieces; `text()` writes the SQL, `binds()` collects the
// bound values so that the n-th value belongs to the n-th "?", and `reusable()` says whether
// the text is fixed for the statement's shape (only then may a connection keep it prepared).
// Made through `Table` (table.h); plain values that any thread may use; building never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/condition.h"
#include "db/sqlite/value.h"

namespace kestro::db {

enum class Order { Asc, Desc };

// SELECT t.c1, t.c2, ... FROM t [WHERE condition] [ORDER BY t.c ASC|DESC] [LIMIT ?]
class Select {
 public:
  Select(std::string_view table, std::span<const std::string_view> columns);

  Select& where(Condition condition) &;
  Select&& where(Condition condition) &&;
  Select& order_by(std::string_view column, Order order) &;
  Select&& order_by(std::string_view column, Order order) &&;
  // The limit is bound as a 64-bit integer, never written into the text.
  Select& limit(std::int64_t limit) &;
  Select&& limit(std::int64_t limit) &&;

  std::string text() const;
  std::vector<BindValue> binds() const;
  bool reusable() const;

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::optional<Condition> where_;
  std::optional<std::pair<std::string, Order>> order_;
  std::optional<std::int64_t> limit_;
};

// SELECT COUNT(*) FROM t WHERE condition
class Count {
 public:
  Count(std::string_view table, Condition condition);

  std::string text() const;
  const std::vector<BindValue>& binds() const { return where_.binds(); }
  bool reusable() const { return where_.reusable(); }

 private:
  std::string table_;
  Condition where_;
};

// SELECT last_insert_rowid(): the row id of the last insert on the same connection. Its text
// is the one raw select of the system; it is never kept prepared.
class LastInsertRowid {
 public:
  std::string text() const { return "SELECT last_insert_rowid()"; }
  std::vector<BindValue> binds() const { return {}; }
  bool reusable() const { return false; }
};

}  // namespace kestro::db
