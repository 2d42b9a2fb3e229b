/*
 * Gathers the pieces of a read statement and writes them out on demand. The setters only store;
 * text() and binds() each walk the stored pieces anew, and both must take them in the same order,
 * condition before limit, for the placeholders to match their values. Setters may be called in any
 * order, because text() fixes the order of the clauses.
 */
#include "db/sql/select.h"

#include <utility>

#include "db/sql/bind.h"
#include "db/sql/identifier.h"

namespace kestro::db {

// The names are copied into owned strings, so the views passed in need not outlive the
// constructor.
Select::Select(std::string_view table, std::span<const std::string_view> columns)
    : table_(table), columns_(columns.begin(), columns.end()) {}

// A second call replaces the first condition instead of adding to it; join several with all_of or
// any_of beforehand.
Select& Select::where(Condition condition) & {
  where_ = std::move(condition);
  return *this;
}
// Inside the body the object is an lvalue, so this calls the overload above rather than itself.
Select&& Select::where(Condition condition) && { return std::move(where(std::move(condition))); }

Select& Select::order_by(std::string_view column, Order order) & {
  order_ = std::make_pair(std::string(column), order);
  return *this;
}
Select&& Select::order_by(std::string_view column, Order order) && {
  return std::move(order_by(column, order));
}

Select& Select::limit(std::int64_t limit) & {
  limit_ = limit;
  return *this;
}
// The parameter hides the method's name, hence the explicit this.
Select&& Select::limit(std::int64_t limit) && { return std::move(this->limit(limit)); }

std::string Select::text() const {
  // Sized up front: a listing builds this text for every folder it reads.
  std::size_t size = 32 + table_.size();
  // Seven covers four backticks, the dot, and the comma and space between columns.
  for (const std::string& column : columns_) size += table_.size() + column.size() + 7;
  if (where_) size += where_->text().size();
  if (order_) size += table_.size() + order_->first.size() + 5;
  std::string out;
  out.reserve(size);
  out += "SELECT ";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += ", ";
    append_qualified(out, table_, columns_[i]);
  }
  out += " FROM ";
  append_quoted_identifier(out, table_);
  if (where_) {
    out += " WHERE ";
    out += where_->text();
  }
  if (order_) {
    out += " ORDER BY ";
    append_qualified(out, table_, order_->first);
    out += order_->second == Order::Asc ? " ASC" : " DESC";
  }
  if (limit_) out += " LIMIT ?";
  return out;
}

// With a condition that binds two values and a limit of 50, the result has three entries and 50 is
// the last, matching the final LIMIT placeholder.
std::vector<BindValue> Select::binds() const {
  std::vector<BindValue> out;
  if (where_) out = where_->binds();
  if (limit_) out.push_back(bind::int64(*limit_));
  return out;
}

// The limit does not matter here: limits of 10 and 50 give the same text and differ only in the
// bound value.
bool Select::reusable() const { return !where_ || where_->reusable(); }

Count::Count(std::string_view table, Condition condition)
    : table_(table), where_(std::move(condition)) {}

std::string Count::text() const {
  return "SELECT COUNT(*) FROM " + quote_identifier(table_) + " WHERE " + where_.text();
}

}  // namespace kestro::db
