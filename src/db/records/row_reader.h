// Reads the fields of a record from one result row, column by column in field order.
//
//   RowReader reader(row);
//   KESTRO_TRY(reader.read(record.id, record.name, record.size));
//
// Each field takes the next column. A row with too few columns fails with "Unexpected end of
// row"; a NULL for a field that is not optional fails with "Unexpected null for non-null
// column" (neither names the column); a NULL for an optional field makes it absent. Other
// values convert as column_value.h says and never fail. Field types: std::string,
// std::int32_t, std::int64_t, bool and std::optional of each.
//
// A reader made with `kTakeTexts` over a row it may change moves each text out of the row
// instead of copying it (the column is left holding an empty text): for a row that is read once
// and dropped. A reader borrows its row and is used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

inline constexpr const char* kUnexpectedEndOfRow = "Unexpected end of row";
inline constexpr const char* kUnexpectedNull = "Unexpected null for non-null column";

class RowReader {
 public:
  struct TakeTexts {};
  static constexpr TakeTexts kTakeTexts{};

  explicit RowReader(const Row& row) : row_(row) {}
  RowReader(Row& row, TakeTexts) : row_(row), taken_(&row) {}

  // Reads the fields in order; stops at the first failure.
  template <class... Fields>
  Status read(Fields&... fields) {
    Status status = ok();
    (void)((status = read_one(fields), status.has_value()) && ...);
    return status;
  }

  // The index of the next column to read.
  std::size_t position() const { return next_; }

 private:
  Status read_one(std::string& out);
  Status read_one(std::int32_t& out);
  Status read_one(std::int64_t& out);
  Status read_one(bool& out);
  Status read_one(std::optional<std::string>& out);
  Status read_one(std::optional<std::int32_t>& out);
  Status read_one(std::optional<std::int64_t>& out);
  Status read_one(std::optional<bool>& out);

  // The next column, or an error at the end of the row.
  Result<const SqlValue*> next();
  Result<const SqlValue*> next_non_null();

  // The text of the column just read, moved out when the row is taken.
  std::string text_of(const SqlValue& value);

  const Row& row_;
  Row* taken_ = nullptr;
  std::size_t next_ = 0;
};

}  // namespace kestro::db
