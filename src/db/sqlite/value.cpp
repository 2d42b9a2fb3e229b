/*
 * Renders bound values, column values and blobs as readable text. One visitor serves both
 * variants, choosing the form by the type held.
 */
#include "db/sqlite/value.h"

#include <fmt/format.h>

#include <ostream>
#include <type_traits>

namespace kestro::db {
namespace {

// Doubles each inner quote as SQL does: it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string hex(const Blob& blob) {
  std::string out = "x'";
  // Two digits per byte, padded with a zero: 5 gives "05". An empty blob gives "x''".
  for (std::uint8_t byte : blob.bytes) out += fmt::format("{:02x}", byte);
  out += '\'';
  return out;
}

// The last branch takes the integers and `double`; an alternative added to either variant lands
// there too and must be formattable by fmt.
template <class Variant>
std::string describe(const Variant& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quoted(v);
        } else if constexpr (std::is_same_v<T, Blob>) {
          return hex(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace

std::string to_debug_string(const BindValue& value) { return describe(value); }
std::string to_debug_string(const SqlValue& value) { return describe(value); }

std::ostream& operator<<(std::ostream& out, const Blob& blob) { return out << hex(blob); }

}  // namespace kestro::db
