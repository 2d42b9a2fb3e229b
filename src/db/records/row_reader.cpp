/*
 * Walks a row with one cursor, next_, which the read_one overloads share. Fields that must be
 * present go through next_non_null and optional ones through next and read_optional, then the
 * value is converted to the field's type. Text takes a further step, text_of, which finds its
 * column again from the cursor and so must run before the next advance.
 */
#include "db/records/row_reader.h"

#include <utility>
#include <variant>

#include "db/records/column_value.h"

namespace kestro::db {
namespace {

bool is_null(const SqlValue& value) { return std::holds_alternative<std::nullptr_t>(value); }

// The column is fetched before this runs, so a missing one returns with out untouched, and the
// cursor is already past the value when convert is called.
template <class T, class Convert>
Status read_optional(Result<const SqlValue*> column, std::optional<T>& out, Convert convert) {
  KESTRO_ASSIGN_OR_RETURN(const SqlValue* value, std::move(column));
  if (is_null(*value)) {
    out.reset();
  } else {
    out = convert(*value);
  }
  return ok();
}

}  // namespace

// The check comes before the advance, so a failure at the end leaves the cursor where it was. The
// pointer refers into the row, not to a copy.
Result<const SqlValue*> RowReader::next() {
  if (next_ >= row_.size()) return fail(kUnexpectedEndOfRow);
  return &row_[next_++];
}

// A rejected NULL is still consumed: when the column at index 2 is NULL, position() is 3
// afterwards.
Result<const SqlValue*> RowReader::next_non_null() {
  KESTRO_ASSIGN_OR_RETURN(const SqlValue* value, next());
  if (is_null(*value)) return fail(kUnexpectedNull);
  return value;
}

// row_ is const and cannot be moved from, so the same element is reached through taken_ at next_ -
// 1. Values that are not text are converted even when the row is taken.
std::string RowReader::text_of(const SqlValue& value) {
  if (taken_ != nullptr && std::holds_alternative<std::string>(value)) {
    return std::move(std::get<std::string>((*taken_)[next_ - 1]));
  }
  return column_text(value);
}

Status RowReader::read_one(std::string& out) {
  KESTRO_ASSIGN_OR_RETURN(const SqlValue* value, next_non_null());
  out = text_of(*value);
  return ok();
}

Status RowReader::read_one(std::int32_t& out) {
  KESTRO_ASSIGN_OR_RETURN(const SqlValue* value, next_non_null());
  out = column_int32(*value);
  return ok();
}

Status RowReader::read_one(std::int64_t& out) {
  KESTRO_ASSIGN_OR_RETURN(const SqlValue* value, next_non_null());
  out = column_int64(*value);
  return ok();
}

Status RowReader::read_one(bool& out) {
  KESTRO_ASSIGN_OR_RETURN(const SqlValue* value, next_non_null());
  out = column_bool(*value);
  return ok();
}

Status RowReader::read_one(std::optional<std::string>& out) {
  return read_optional(next(), out, [this](const SqlValue& value) { return text_of(value); });
}

Status RowReader::read_one(std::optional<std::int32_t>& out) {
  return read_optional(next(), out, column_int32);
}

Status RowReader::read_one(std::optional<std::int64_t>& out) {
  return read_optional(next(), out, column_int64);
}

Status RowReader::read_one(std::optional<bool>& out) {
  return read_optional(next(), out, column_bool);
}

}  // namespace kestro::db
