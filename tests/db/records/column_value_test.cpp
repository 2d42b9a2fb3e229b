// The column conversions against SQLite itself: each stored value is read once through the
// wrapper's row and our conversions, and once through sqlite3_column_text, _int64 and _int on
// the same row; the answers must agree.
#include "db/records/column_value.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/sqlite/connection.h"
#include "support/files/temp_dir.h"

namespace kestro::db {
namespace {

// SQL literals of every storage class, chosen around SQLite's conversion edges.
const std::vector<std::string> kLiterals = {
    // integers
    "0", "42", "-7", "2147483648", "-2147483649", "4294967297", "9223372036854775807",
    "-9223372036854775808",
    // reals
    "1.5", "-2.5", "3.0", "0.1", "1e20", "1e300", "-1e300", "2.0e-5", "123456789.123", "1e15",
    "1e16", "9.3e18", "-9.3e18", "4294967297.9", "-0.0",
    // texts
    "'7'", "'7x'", "' 12abc'", "'+5'", "'-0012'", "'abc'", "''", "'3.9'", "'1e3'",
    "'99999999999999999999'", "'-99999999999999999999'", "'9223372036854775807'",
    "'9223372036854775808'", "'-9223372036854775808'", "'-9223372036854775809'",
    "' ' || char(9) || char(10) || ' 8'", "'0x10'", "'- 5'", "'00000000000000000000000042'",
    "'4294967297'", "'1234567890123456789'", "'12345678901234567890'", "'Ünïcödé'", "char(65313)",
    "'5' || char(0) || '6'",
    // blobs
    "x'3132'", "x''", "x'00ff'", "x'2d3435'", "x'20202b3939'"};

// Fills a new database before each test with one row per entry of kLiterals, keyed by the entry's
// index, so index i names the same value in the literal list, in the ordered query and in a direct
// SQLite read. The test then walks that index, reads the value along both routes and compares
// storage class, text, 64-bit, 32-bit and boolean answers. A second test needs no database and
// checks a few conversions against answers written by hand.
class ColumnValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_ / "values.db");
    ASSERT_TRUE(c) << c.error().chain();
    db_.emplace(std::move(*c));
    // No declared type: no affinity, every value keeps the class it was written in.
    ASSERT_TRUE(db_->execute_batch("CREATE TABLE v (n INTEGER PRIMARY KEY, x)"));
    for (std::size_t i = 0; i < kLiterals.size(); ++i) {
      // The literal is spliced in as SQL instead of bound, so SQLite itself picks the storage
      // class and evaluates expressions such as char(65313).
      auto inserted = db_->execute_batch("INSERT INTO v (n, x) VALUES (" + std::to_string(i) +
                                         ", " + kLiterals[i] + ")");
      ASSERT_TRUE(inserted) << kLiterals[i] << ": " << inserted.error().chain();
    }
  }

  // Declared before db_ so that it is destroyed after it: the connection goes first, then the
  // directory holding its file.
  kestro::testing::TempDir dir_;
  std::optional<Connection> db_;
};

// Maps the held alternative to SQLite's own type code, which makes it comparable with
// sqlite3_column_type. Whatever matches none of the four tests counts as NULL.
int storage_class(const SqlValue& value) {
  if (std::holds_alternative<std::int64_t>(value)) return SQLITE_INTEGER;
  if (std::holds_alternative<double>(value)) return SQLITE_FLOAT;
  if (std::holds_alternative<std::string>(value)) return SQLITE_TEXT;
  if (std::holds_alternative<Blob>(value)) return SQLITE_BLOB;
  return SQLITE_NULL;
}

TEST_F(ColumnValueTest, ConversionsAgreeWithSqlitesColumnReaders) {
  // The order by n is what lets (*rows)[i] be paired with kLiterals[i] below.
  auto rows = db_->query("SELECT x FROM v ORDER BY n", {}, false);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), kLiterals.size());

  // Each conversion reads a fresh step, so one reader's conversion never feeds another's.
  auto sqlite_read = [&](std::size_t i, auto read) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT x FROM v WHERE n = " + std::to_string(i);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return one.
    EXPECT_EQ(sqlite3_prepare_v2(db_->handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // The reader must return an owned value: finalizing the statement frees the memory behind a
    // sqlite3_column_text pointer.
    auto value = read(statement);
    sqlite3_finalize(statement);
    return value;
  };

  for (std::size_t i = 0; i < kLiterals.size(); ++i) {
    const SqlValue& value = (*rows)[i].at(0);
    SCOPED_TRACE(kLiterals[i] + " read as " + to_debug_string(value));
    EXPECT_EQ(storage_class(value),
              sqlite_read(i, [](sqlite3_stmt* s) { return sqlite3_column_type(s, 0); }));
    EXPECT_EQ(column_text(value), sqlite_read(i, [](sqlite3_stmt* s) {
                // Text is fetched before the byte count, so the count belongs to the UTF-8 form
                // that this call produces.
                const auto* text = sqlite3_column_text(s, 0);
                // The length is needed for texts with an embedded zero byte: '5' || char(0) || '6'
                // is three bytes, and a plain C string would end after the 5.
                const int bytes = sqlite3_column_bytes(s, 0);
                return text == nullptr ? std::string()
                                       : std::string(reinterpret_cast<const char*>(text),
                                                     static_cast<std::size_t>(bytes));
              }));
    // Reals lose their fraction toward zero here, so 1.5 gives 1 and -2.5 gives -2; a text gives
    // its leading integer, so '7x' gives 7.
    EXPECT_EQ(column_int64(value),
              sqlite_read(i, [](sqlite3_stmt* s) { return sqlite3_column_int64(s, 0); }));
    // sqlite3_column_int keeps the low 32 bits instead of clamping: 2147483648 reads as
    // -2147483648 and 4294967297 as 1.
    EXPECT_EQ(column_int32(value),
              sqlite_read(i, [](sqlite3_stmt* s) { return sqlite3_column_int(s, 0); }));
    // SQLite has no boolean reader, so nonzero in the 32-bit answer is the reference. The real 0.1
    // is therefore false, since it truncates to 0.
    EXPECT_EQ(column_bool(value),
              sqlite_read(i, [](sqlite3_stmt* s) { return sqlite3_column_int(s, 0) != 0; }));
  }
}

TEST(ColumnValueRulesTest, NarrowingKeepsTheLow32BitsAndBooleansFollowThem) {
  struct Case {
    SqlValue value;
    std::int64_t int64;
    std::int32_t int32;
    bool boolean;
  };
  // 4294967297 is 2^32 + 1, so its low half is 1. The text 'true' has no leading digits, reads as
  // 0 and so is false.
  const std::vector<Case> cases = {
      {std::int64_t{4294967297}, 4294967297, 1, true},
      {std::int64_t{4294967296}, 4294967296, 0, false},  // nonzero, but its low 32 bits are 0
      {std::int64_t{2}, 2, 2, true},
      {std::int64_t{-1}, -1, -1, true},
      {std::int64_t{0}, 0, 0, false},
      {std::string("7"), 7, 7, true},
      {std::string("true"), 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_debug_string(c.value));
    EXPECT_EQ(column_int64(c.value), c.int64);
    EXPECT_EQ(column_int32(c.value), c.int32);
    EXPECT_EQ(column_bool(c.value), c.boolean);
  }
  EXPECT_EQ(column_text(SqlValue(std::int64_t{42})), "42");
  // A whole real keeps its decimal point as text, which sets it apart from the integer 1.
  EXPECT_EQ(column_text(SqlValue(1.0)), "1.0");
}

}  // namespace
}  // namespace kestro::db
