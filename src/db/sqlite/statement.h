// A statement prepared once and kept by the code that runs it, as a statement cached at its
// call site: a writer that runs one statement for every row of a large mirror binds each value
// by position and runs it, with no text built, scanned or looked up per row.
//
// `Statement::prepare` compiles one statement of `connection` (persistent: SQLite keeps its
// plan for many runs). Values are bound by position (from 1) for the next run only; text is
// bound without a copy, so it must live until `run` returns. A position left unbound is NULL.
// `run` steps the statement to its end and answers the rows it changed; it is reset and its
// bindings cleared afterwards whatever happened, so it holds no lock and no caller's text
// between runs.
//
// Ownership: the statement belongs to its connection, which must outlive it and stay open (a
// connection closed first defers its close until the statement is gone). Movable, not
// copyable. Threads: the thread that holds the connection.
//
// Failures: SQLite's own text and `SqliteCause` as for the connection; a bind that SQLite
// refuses (a position out of range, a value too large) is reported by the next `run`, which
// then runs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "db/sqlite/connection.h"

struct sqlite3_stmt;

namespace kestro::db {

class Statement {
 public:
  static Result<Statement> prepare(Connection& connection, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind_text(int position, std::string_view text);
  void bind_text(int position, const char* text) { bind_text(position, std::string_view(text)); }
  // A text that ends with the call would be gone before the run.
  void bind_text(int position, std::string&& text) = delete;
  void bind_int32(int position, std::int32_t value);
  void bind_int64(int position, std::int64_t value);
  // As the schema stores booleans: the integers 0 and 1.
  void bind_bool(int position, bool value);
  void bind_null(int position);
  // The same, NULL when absent.
  void bind_optional_text(int position, const std::optional<std::string>& text);
  void bind_optional_text(int position, std::optional<std::string>&& text) = delete;
  void bind_optional_bool(int position, std::optional<bool> value);

  Result<std::int64_t> run();

 private:
  Statement(Connection& connection, sqlite3_stmt* statement)
      : connection_(&connection), statement_(statement) {}
  void note(int rc);

  Connection* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  int bind_failure_ = 0;  // the first refused bind since the last run (SQLite's code)
};

}  // namespace kestro::db
