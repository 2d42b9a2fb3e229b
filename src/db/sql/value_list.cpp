/*
 * Gathers column names with their bindable values, and later yields the bare values for the
 * placeholders. The typed adders convert their argument and pass it to `add`, which copies the
 * column name and appends, so the order of calls becomes the order of the columns. Both readers at
 * the end walk the same entries and skip the absent ones.
 */
#include "db/sql/value_list.h"

#include <utility>

#include "db/sql/bind.h"

namespace kestro::db {

// A column added twice gets two entries; nothing here looks for an earlier one.
ValueList& ValueList::add(std::string_view column, std::optional<BindValue> value) {
  entries_.push_back(Entry{std::string(column), std::move(value)});
  return *this;
}

ValueList& ValueList::text(std::string_view column, std::string_view value) {
  return add(column, bind::text(value));
}

ValueList& ValueList::optional_text(std::string_view column,
                                    const std::optional<std::string>& value) {
  if (!value) return add(column, std::nullopt);
  return add(column, bind::text(*value));
}

ValueList& ValueList::nullable_text(std::string_view column,
                                    const std::optional<std::string>& value) {
  return add(column, bind::nullable_text(value));
}

ValueList& ValueList::boolean(std::string_view column, bool value) {
  return add(column, bind::boolean(value));
}

ValueList& ValueList::optional_boolean(std::string_view column, std::optional<bool> value) {
  if (!value) return add(column, std::nullopt);
  return add(column, bind::boolean(*value));
}

ValueList& ValueList::int32(std::string_view column, std::int32_t value) {
  return add(column, bind::int32(value));
}

ValueList& ValueList::int64(std::string_view column, std::int64_t value) {
  return add(column, bind::int64(value));
}

ValueList& ValueList::optional_int64(std::string_view column, std::optional<std::int64_t> value) {
  if (!value) return add(column, std::nullopt);
  return add(column, bind::int64(*value));
}

std::vector<BindValue> ValueList::present_values() const {
  std::vector<BindValue> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    if (e.value) out.push_back(*e.value);
  }
  return out;
}

std::vector<BindValue> ValueList::take_present_values(std::size_t extra) {
  std::vector<BindValue> out;
  out.reserve(entries_.size() + extra);
  for (Entry& e : entries_) {
    // Moving the value out does not reset the optional, so the entry still counts as present and a
    // text built later lists the same columns; a second take would hand out moved-from values.
    if (e.value) out.push_back(std::move(*e.value));
  }
  return out;
}

}  // namespace kestro::db
