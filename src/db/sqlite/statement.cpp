/*
 * Wraps one compiled SQLite statement through its cycle of binding, stepping and resetting.
 * `prepare` refuses text that is not exactly one statement. The bind calls return nothing: each
 * passes its result code through `note`, and `run` reports the first failure before it steps
 * anything. The object owns the SQLite handle and finalizes it once, while the connection is only
 * borrowed.
 */
#include "db/sqlite/statement.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "db/sqlite/sqlite_error.h"

namespace kestro::db {

Result<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3* db = connection.handle();
  if (db == nullptr) return fail(sqlite_misuse("the database connection is closed"));
  // SQLite stops reading at the first NUL, so the text after it would be dropped unnoticed.
  if (sql.find('\0') != std::string_view::npos) {
    return fail(sqlite_misuse("SQL text contains a NUL character"));
  }
  // The length goes to SQLite as an `int`; a larger size would not survive the cast below.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(sqlite_misuse("SQL text is too long"));
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  // Empty text or a lone comment compiles without error but gives a null handle.
  if (statement == nullptr) return fail(sqlite_misuse("SQL text holds no statement"));
  // Wrapped before the checks that follow, so that an early return finalizes the handle.
  Statement prepared(connection, statement);
  // Only one statement may be given; SQLite would ignore the rest without a word.
  const auto consumed = static_cast<std::size_t>(tail - sql.data());
  // Compiling the rest tells harmless text from a second statement: "DELETE FROM a; -- old" leaves
  // `next` null and passes, "DELETE FROM a; DELETE FROM b" does not. A rest that fails to compile
  // returns SQLite's own error.
  if (consumed < sql.size()) {
    sqlite3_stmt* next = nullptr;
    const int next_rc =
        sqlite3_prepare_v3(db, tail, static_cast<int>(sql.size() - consumed), 0, &next, nullptr);
    sqlite3_finalize(next);
    if (next_rc != SQLITE_OK) return fail(sqlite_error(db, next_rc));
    if (next != nullptr) return fail(sqlite_misuse("SQL text holds more than one statement"));
  }
  return prepared;
}

// The source is left with a null handle, which its destructor may pass to `sqlite3_finalize` as a
// no-op.
Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_failure_(std::exchange(other.bind_failure_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would finalize the handle it is about to keep.
  if (this != &other) {
    sqlite3_finalize(statement_);
    connection_ = std::exchange(other.connection_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    bind_failure_ = std::exchange(other.bind_failure_, 0);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

// Keeps the first failure: if position 9 is refused and then position 10, `run` reports the code
// for 9.
void Statement::note(int rc) {
  if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
}

// `SQLITE_STATIC` makes SQLite keep the caller's pointer instead of copying the bytes.
void Statement::bind_text(int position, std::string_view text) {
  note(sqlite3_bind_text64(statement_, position, text.data(), text.size(), SQLITE_STATIC,
                           SQLITE_UTF8));
}

void Statement::bind_optional_text(int position, const std::optional<std::string>& text) {
  if (text) {
    bind_text(position, std::string_view(*text));
  } else {
    bind_null(position);
  }
}

void Statement::bind_int32(int position, std::int32_t value) {
  note(sqlite3_bind_int(statement_, position, value));
}

void Statement::bind_int64(int position, std::int64_t value) {
  note(sqlite3_bind_int64(statement_, position, value));
}

void Statement::bind_bool(int position, bool value) { bind_int32(position, value ? 1 : 0); }

void Statement::bind_optional_bool(int position, std::optional<bool> value) {
  if (value) {
    bind_bool(position, *value);
  } else {
    bind_null(position);
  }
}

void Statement::bind_null(int position) { note(sqlite3_bind_null(statement_, position)); }

Result<std::int64_t> Statement::run() {
  if (statement_ == nullptr || connection_ == nullptr || connection_->handle() == nullptr) {
    return fail(sqlite_misuse("the statement's connection is closed"));
  }
  sqlite3* db = connection_->handle();
  // Taking the code also clears it, so one refused bind fails one run and not those after it.
  if (const int refused = std::exchange(bind_failure_, 0); refused != 0) {
    return fail(sqlite_error_from_code(refused));
  }
  // `sqlite3_changes64` keeps its old value across statements that write no rows. After an UPDATE
  // of 3 rows, a CREATE TABLE would still read 3; the unchanged total shows that the answer is 0.
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  // Rows that the statement returns are stepped over and discarded.
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement_);
  Result<std::int64_t> outcome = rc == SQLITE_DONE
                                     ? Result<std::int64_t>(std::int64_t{0})
                                     : Result<std::int64_t>(fail(sqlite_error(db, rc)));
  if (rc == SQLITE_DONE && sqlite3_total_changes64(db) != before) {
    outcome = static_cast<std::int64_t>(sqlite3_changes64(db));
  }
  // The result of reset repeats the step's error, already taken. No binding outlives the run:
  // the texts bound belong to the caller.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  return outcome;
}

}  // namespace kestro::db
