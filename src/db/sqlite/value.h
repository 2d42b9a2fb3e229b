// Values exchanged with SQLite: what a statement binds and what a row gives back.
//
// Plain value types with no thread affinity. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

namespace kestro::db {

// A bound value, in the kinds the statements bind: NULL, 32-bit integer (ids, INTEGER counters,
// booleans as 0/1), 64-bit integer (BIGINT values, LIMIT) and text.
using BindValue = std::variant<std::nullptr_t, std::int32_t, std::int64_t, std::string>;

// The bytes of a BLOB column.
struct Blob {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// A column value read back, in the storage class SQLite holds it in (not the declared type):
// NULL, INTEGER (always 64-bit), REAL, TEXT or BLOB.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// One result row: its columns in select-list order.
using Row = std::vector<SqlValue>;

// Short readable forms, for test failure output and diagnostics ("NULL", "42", "'text'",
// "x'00ff'"). Never used to build SQL.
std::string to_debug_string(const BindValue& value);
std::string to_debug_string(const SqlValue& value);
std::ostream& operator<<(std::ostream& out, const Blob& blob);

}  // namespace kestro::db
