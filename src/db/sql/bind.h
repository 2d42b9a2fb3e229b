// Makers of bound values, one per kind the statements bind.
//
// The kind matters: SQLite stores what it is given, and the schema's encodings fix which kind
// each column takes (booleans and INTEGER columns as 32-bit integers, BIGINT values and LIMITs
// as 64-bit integers, everything else as text). Pure functions; any thread; never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite/value.h"

namespace kestro::db::bind {

inline BindValue text(std::string_view value) {
  return BindValue(std::in_place_type<std::string>, value);
}
inline BindValue int32(std::int32_t value) { return BindValue(value); }
inline BindValue int64(std::int64_t value) { return BindValue(value); }
// Booleans are stored as the integers 0 and 1.
inline BindValue boolean(bool value) { return int32(value ? 1 : 0); }
inline BindValue null() { return BindValue(nullptr); }

// A nullable column assigned on its own: NULL when the value is absent.
inline BindValue nullable_text(const std::optional<std::string>& value) {
  return value ? text(*value) : null();
}

// The elements of an IN or NOT IN list, in list order.
inline std::vector<BindValue> texts(std::span<const std::string> values) {
  std::vector<BindValue> out;
  out.reserve(values.size());
  for (const std::string& v : values) out.push_back(text(v));
  return out;
}
inline std::vector<BindValue> int32s(std::span<const std::int32_t> values) {
  std::vector<BindValue> out;
  out.reserve(values.size());
  for (std::int32_t v : values) out.push_back(int32(v));
  return out;
}

}  // namespace kestro::db::bind
