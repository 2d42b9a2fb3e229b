/*
 * Renders INSERT, UPDATE and DELETE statements as SQL text with `?` placeholders and collects the
 * values to bind to them. Text and binds come from separate calls, so both must skip the same
 * absent values and keep one order, or a value lands on the wrong placeholder. Update stores each
 * SET piece together with its value to keep the two in step.
 */
#include "db/sql/write.h"

#include <utility>

#include "db/sql/identifier.h"

namespace kestro::db {
namespace {

// "`c1`, `c2`" or "?, ?" or "`c1` = ?, `c2` = ?": one piece per present value, ", " only
// between pieces that are written.
enum class Piece { Column, Placeholder, Assignment };

void append_list(std::string& out, const ValueList& values, Piece piece) {
  bool written = false;
  for (const ValueList::Entry& e : values.entries()) {
    if (!e.value) continue;
    // The flag, not the index, decides on the comma: with a present, b absent and c present the
    // columns are `a`, `c`, and an absent first entry leaves no leading comma.
    if (written) out += ", ";
    written = true;
    switch (piece) {
      case Piece::Column:
        out += quote_identifier(e.column);
        break;
      case Piece::Placeholder:
        out += '?';
        break;
      case Piece::Assignment:
        out += quote_identifier(e.column);
        out += " = ?";
        break;
    }
  }
}

}  // namespace

Insert::Insert(std::string_view table, ValueList values, Mode mode, std::string_view conflict_key)
    : table_(table), values_(std::move(values)), mode_(mode), conflict_key_(conflict_key) {}

std::string Insert::text() const {
  std::string out = mode_ == Mode::OrIgnore ? "INSERT OR IGNORE INTO " : "INSERT INTO ";
  out += quote_identifier(table_);
  out += " (";
  append_list(out, values_, Piece::Column);
  out += ") VALUES (";
  append_list(out, values_, Piece::Placeholder);
  out += ')';
  if (mode_ == Mode::Upsert) {
    out += " ON CONFLICT (";
    out += quote_identifier(conflict_key_);
    out += ") DO UPDATE SET ";
    append_list(out, values_, Piece::Assignment);
  }
  return out;
}

std::vector<BindValue> Insert::binds() const {
  std::vector<BindValue> out;
  out.reserve(mode_ == Mode::Upsert ? 2 * values_.entries().size() : values_.entries().size());
  for (const ValueList::Entry& e : values_.entries()) {
    if (e.value) out.push_back(*e.value);
  }
  repeat_for_set_list(out);
  return out;
}

std::vector<BindValue> Insert::take_binds() && {
  // Room for the SET list's values too.
  std::vector<BindValue> out =
      values_.take_present_values(mode_ == Mode::Upsert ? values_.entries().size() : 0);
  repeat_for_set_list(out);
  return out;
}

void Insert::repeat_for_set_list(std::vector<BindValue>& values) const {
  if (mode_ != Mode::Upsert) return;
  // The count is taken before the loop because the vector grows inside it: 7, 9 becomes 7, 9, 7, 9
  // with n fixed at 2, while testing against size() would never end.
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) values.push_back(values[i]);
}

Update::Update(std::string_view table) : table_(table) {}

Update& Update::set(std::string_view column, BindValue value) & {
  assignments_.push_back(Assignment{quote_identifier(column) + " = ?", std::move(value)});
  return *this;
}
Update&& Update::set(std::string_view column, BindValue value) && {
  // `*this` is an lvalue here, so this calls the & overload. The result refers to the same object:
  // a chain on a temporary must be used or moved from before the full expression ends.
  return std::move(set(column, std::move(value)));
}

Update& Update::increment(std::string_view column, BindValue amount) & {
  // A stored NULL stays NULL, since NULL plus a number is NULL in SQL.
  assignments_.push_back(Assignment{
      quote_identifier(column) + " = (" + qualify(table_, column) + " + ?)", std::move(amount)});
  return *this;
}
Update&& Update::increment(std::string_view column, BindValue amount) && {
  return std::move(increment(column, std::move(amount)));
}

Update& Update::where(Condition condition) & {
  // A second call replaces the first condition; the two are not joined.
  where_ = std::move(condition);
  return *this;
}
Update&& Update::where(Condition condition) && { return std::move(where(std::move(condition))); }

std::string Update::text() const {
  std::string out = "UPDATE " + quote_identifier(table_) + " SET ";
  for (std::size_t i = 0; i < assignments_.size(); ++i) {
    if (i > 0) out += ", ";
    out += assignments_[i].text;
  }
  // With no condition the statement applies to every row of the table.
  if (where_) {
    out += " WHERE ";
    out += where_->text();
  }
  return out;
}

std::vector<BindValue> Update::binds() const {
  std::vector<BindValue> out;
  out.reserve(assignments_.size() + (where_ ? where_->binds().size() : 0));
  for (const Assignment& a : assignments_) out.push_back(a.value);
  // The WHERE placeholders follow the SET ones in the text, so two assignments and one condition
  // value bind as 1, 2 and 3.
  if (where_) out.insert(out.end(), where_->binds().begin(), where_->binds().end());
  return out;
}

Delete::Delete(std::string_view table, Condition condition)
    : table_(table), where_(std::move(condition)) {}

std::string Delete::text() const {
  return "DELETE FROM " + quote_identifier(table_) + " WHERE " + where_.text();
}

}  // namespace kestro::db
