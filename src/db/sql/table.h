// The entry point of the statement builder: one `Table` per table, whose members make the
// conditions on its columns (qualified by the table) and the statements on it.
//
//   constexpr Table kOrgs{"orgs"};
//   kOrgs.select(kOrgColumns).where(kOrgs.eq("org_id", bind::text(id))).limit(1);
//
// Values always travel as binds; names are written quoted. A `Table` is a constant; any
// thread may use one; nothing here fails.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/condition.h"
#include "db/sql/select.h"
#include "db/sql/value_list.h"
#include "db/sql/write.h"
#include "db/sqlite/value.h"

namespace kestro::db {

class Table {
 public:
  explicit constexpr Table(std::string_view name) : name_(name) {}

  constexpr std::string_view name() const { return name_; }

  // (t.c = ?), (t.c < ?), (t.c >= ?), (t.c LIKE ?), (t.c IS NOT NULL)
  Condition eq(std::string_view column, BindValue value) const;
  Condition lt(std::string_view column, BindValue value) const;
  Condition ge(std::string_view column, BindValue value) const;
  Condition like(std::string_view column, BindValue pattern) const;
  Condition is_not_null(std::string_view column) const;
  // t.c NOT LIKE (?)
  Condition not_like(std::string_view column, BindValue pattern) const;
  // (t.c IN (?, ...)), or (1=0) for no elements
  Condition in(std::string_view column, std::vector<BindValue> elements) const;
  // (t.c NOT IN (?, ...)), or (1=1) for no elements
  Condition not_in(std::string_view column, std::vector<BindValue> elements) const;
  // (t.c IN (SELECT value FROM json_each(?))): the elements travel as one bound JSON array of
  // texts, so the text stays the same whatever their number (reusable; an empty array matches
  // nothing).
  Condition in_text_array(std::string_view column, std::span<const std::string> elements) const;

  Select select(std::span<const std::string_view> columns) const { return Select(name_, columns); }
  Select select(std::initializer_list<std::string_view> columns) const {
    return Select(name_, std::span<const std::string_view>(columns.begin(), columns.size()));
  }
  Count count_where(Condition condition) const { return Count(name_, std::move(condition)); }
  Insert insert(ValueList values) const {
    return Insert(name_, std::move(values), Insert::Mode::Plain);
  }
  Insert insert_or_ignore(ValueList values) const {
    return Insert(name_, std::move(values), Insert::Mode::OrIgnore);
  }
  Insert upsert(ValueList values, std::string_view conflict_key) const {
    return Insert(name_, std::move(values), Insert::Mode::Upsert, conflict_key);
  }
  Update update() const { return Update(name_); }
  Delete delete_where(Condition condition) const { return Delete(name_, std::move(condition)); }

 private:
  Condition compare(std::string_view column, std::string_view op, BindValue value) const;
  Condition list(std::string_view column, std::string_view op, std::vector<BindValue> elements,
                 std::string_view when_empty) const;

  std::string_view name_;
};

}  // namespace kestro::db
