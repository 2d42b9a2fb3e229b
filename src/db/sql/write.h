// Write statements: INSERT (plain, OR IGNORE, or upsert), UPDATE and DELETE.
//
// As for the read statements, each is a description whose `text()`, `binds()` and
// `reusable()` walk its pieces in the same order. Made through `Table` (table.h); plain
// values that any thread may use; building never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/condition.h"
#include "db/sql/value_list.h"
#include "db/sqlite/value.h"

namespace kestro::db {

// INSERT [OR IGNORE] INTO t (c1, ...) VALUES (?, ...)
// or the upsert:
// INSERT INTO t (c1, ..., cn) VALUES (?, ..., ?) ON CONFLICT (key) DO UPDATE SET c1 = ?, ...
// The upsert's SET list assigns every listed column, the key included, and binds the same
// values a second time (it never reads the refused row). Absent values are left out of all
// three lists. Every upsert is prepared afresh, since its text follows the values present.
class Insert {
 public:
  enum class Mode { Plain, OrIgnore, Upsert };

  Insert(std::string_view table, ValueList values, Mode mode, std::string_view conflict_key = {});

  std::string text() const;
  std::vector<BindValue> binds() const;
  // The same, taking the values instead of copying them; the statement's text stays as it was
  // (call `text()` first: the values are gone afterwards).
  std::vector<BindValue> take_binds() &&;
  bool reusable() const { return mode_ != Mode::Upsert; }

 private:
  // The upsert binds the values of its VALUES list again for its SET list.
  void repeat_for_set_list(std::vector<BindValue>& values) const;

  std::string table_;
  ValueList values_;
  Mode mode_;
  std::string conflict_key_;
};

// UPDATE t SET c1 = ?, c2 = (t.c2 + ?) WHERE condition
class Update {
 public:
  explicit Update(std::string_view table);

  // c = ?
  Update& set(std::string_view column, BindValue value) &;
  Update&& set(std::string_view column, BindValue value) &&;
  // c = (t.c + ?): the database adds the amount to the stored value.
  Update& increment(std::string_view column, BindValue amount) &;
  Update&& increment(std::string_view column, BindValue amount) &&;
  Update& where(Condition condition) &;
  Update&& where(Condition condition) &&;

  std::string text() const;
  std::vector<BindValue> binds() const;
  bool reusable() const { return !where_ || where_->reusable(); }

 private:
  struct Assignment {
    std::string text;
    BindValue value;
  };

  std::string table_;
  std::vector<Assignment> assignments_;
  std::optional<Condition> where_;
};

// DELETE FROM t WHERE condition
class Delete {
 public:
  Delete(std::string_view table, Condition condition);

  std::string text() const;
  const std::vector<BindValue>& binds() const { return where_.binds(); }
  bool reusable() const { return where_.reusable(); }

 private:
  std::string table_;
  Condition where_;
};

}  // namespace kestro::db
