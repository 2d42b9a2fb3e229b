// A stored column value read as the type of a record's field, with SQLite's own conversions
// (those of sqlite3_column_text, sqlite3_column_int64 and sqlite3_column_int), none of which
// fails:
//   - text: a text or blob as its bytes (no UTF-8 check); an integer in decimal; a real in
//     SQLite's "%!.15g" form ("1.0", "0.1", "1.0e+20");
//   - 64-bit integer: an integer as it is; a real cut toward zero and clamped to the 64-bit
//     range; a text or blob by its leading decimal integer (leading blanks, a sign and digits;
//     the rest ignored; none gives 0; too large clamps);
//   - 32-bit integer: the low 32 bits of the 64-bit value (4294967297 reads as 1);
//   - boolean: whether the 32-bit value is nonzero.
// NULL is handled by the caller (row_reader.h) before these run; here it reads as 0 or "".
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "db/sqlite/value.h"

namespace kestro::db {

std::string column_text(const SqlValue& value);
std::int64_t column_int64(const SqlValue& value);
std::int32_t column_int32(const SqlValue& value);
bool column_bool(const SqlValue& value);

}  // namespace kestro::db
