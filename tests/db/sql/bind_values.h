// Short makers of expected bound values, so a test's bind list reads like the statement's
// parameter list and states each value's kind.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite/value.h"

namespace kestro::db::testing {

inline BindValue T(std::string_view text) { return BindValue(std::string(text)); }
inline BindValue I32(std::int32_t v) { return BindValue(v); }
inline BindValue I64(std::int64_t v) { return BindValue(v); }
inline BindValue Null() { return BindValue(nullptr); }

// "i32 1", "i64 1", "'x'", "NULL": the kind shows in failure output.
inline std::string describe(const BindValue& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "NULL"; }
    std::string operator()(std::int32_t v) const { return "i32 " + std::to_string(v); }
    std::string operator()(std::int64_t v) const { return "i64 " + std::to_string(v); }
    std::string operator()(const std::string& v) const { return "'" + v + "'"; }
  };
  return std::visit(Visitor{}, value);
}

inline std::string describe(const std::vector<BindValue>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe(values[i]);
  }
  return out + "]";
}

}  // namespace kestro::db::testing
