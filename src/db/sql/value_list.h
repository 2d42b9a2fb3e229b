// The column-value pairs of an INSERT or an upsert, in column order.
//
// A value may be absent: its column is then left out of the INSERT column list, the VALUES
// list and the upsert's SET list together, so a new row gets the column's default and an
// existing row keeps what it stored. `nullable_*` entries are different: they are always
// listed and bind NULL when the value is absent, so they overwrite the stored value.
//
// Plain values: any thread may use one; adding never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite/value.h"

namespace kestro::db {

class ValueList {
 public:
  struct Entry {
    std::string column;
    std::optional<BindValue> value;  // empty: absent, the column is left out
  };

  ValueList() = default;
  // Room for `expected` entries at once, for a maker that knows how many it adds.
  explicit ValueList(std::size_t expected) { entries_.reserve(expected); }

  ValueList& text(std::string_view column, std::string_view value);
  ValueList& optional_text(std::string_view column, const std::optional<std::string>& value);
  ValueList& nullable_text(std::string_view column, const std::optional<std::string>& value);
  ValueList& boolean(std::string_view column, bool value);
  ValueList& optional_boolean(std::string_view column, std::optional<bool> value);
  ValueList& int32(std::string_view column, std::int32_t value);
  ValueList& int64(std::string_view column, std::int64_t value);
  ValueList& optional_int64(std::string_view column, std::optional<std::int64_t> value);

  // Every entry, absent ones included, in the order added.
  const std::vector<Entry>& entries() const { return entries_; }
  // The values that are present, in column order: the binds of one VALUES (or SET) list.
  std::vector<BindValue> present_values() const;
  // The same, moved out (the entries' values are left empty), with room for `extra` more.
  std::vector<BindValue> take_present_values(std::size_t extra = 0);

 private:
  ValueList& add(std::string_view column, std::optional<BindValue> value);

  std::vector<Entry> entries_;
};

}  // namespace kestro::db
