// A thin wrapper over one SQLite connection (one sqlite3 handle).
//
// Ownership: a `Connection` owns its handle and every statement it has prepared; closing or
// destroying it finalises them all, then closes the handle. It is movable, not copyable.
//
// Threads: a connection is used by one thread at a time (it is opened in SQLite's multi-thread
// mode, so it may move between threads, e.g. through a pool, but never be shared concurrently).
// Do not move a connection while an `ImmediateTransaction` on it is alive.
//
// Statement cache: `execute`, `query` and `query_first` take a `reusable` flag. A reusable
// statement is kept prepared in this connection's cache, keyed by its exact text, and reused by
// later runs of the same text (reset and its bindings cleared before each reuse). A statement
// that is not reusable is prepared afresh and finalised after its run, and never enters the
// cache. The cache holds at most `OpenOptions::statement_cache_capacity` statements and drops
// the least recently used one when full.
//
// A statement run for every row of a large write is better kept by its caller (statement.h),
// prepared once, than found again by its text here.
//
// Failures: every SQLite failure is a `kestro::Error` whose message is SQLite's own text
// (sqlite3_errmsg, e.g. "UNIQUE constraint failed: orgs.org_id") and whose typed cause is a
// `kestro::SqliteCause` with the primary and extended result codes. Misuse that SQLite would
// accept silently (a bind count that does not match the placeholders, trailing statements after
// the first) is refused with an error before anything runs. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "db/sqlite/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestro::db {

struct OpenOptions {
  enum class Mode {
    ReadWriteCreate,  // read-write, creating the file when it is missing
    ReadWrite,        // read-write; a missing file is an error
    ReadOnly,
  };
  Mode mode = Mode::ReadWriteCreate;
  // Accept "file:" URI file names (SQLITE_OPEN_URI).
  bool uri = true;
  std::size_t statement_cache_capacity = 128;
};

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& file,
                                 const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs several statements separated by semicolons, with no binds (migration scripts,
  // PRAGMAs, BEGIN/COMMIT). Rows they return are discarded. Nothing is cached.
  Status execute_batch(std::string_view sql);

  // Runs one statement to completion and returns the number of rows it changed
  // (sqlite3_changes64; 0 for statements that change nothing). Rows it returns are discarded.
  // `binds[n]` is bound to the n-th "?".
  Result<std::int64_t> execute(std::string_view sql, std::span<const BindValue> binds,
                               bool reusable);

  // Runs one statement and returns all of its rows.
  Result<std::vector<Row>> query(std::string_view sql, std::span<const BindValue> binds,
                                 bool reusable);

  // Runs one statement and hands each of its rows to `each` as it is stepped to, so that the
  // rows are never all held at once; the first failure of `each` ends the statement with
  // that error. `each` may take the row's values; the same `Row` is filled for every row in
  // turn, so `each` keeps no reference to it.
  Status query_each(std::string_view sql, std::span<const BindValue> binds, bool reusable,
                    const std::function<Status(Row&)>& each);

  // Runs one statement and returns its first row, or none when it returns no row. Only the
  // first row is stepped to; the statement is reset right after.
  Result<std::optional<Row>> query_first(std::string_view sql, std::span<const BindValue> binds,
                                         bool reusable);

  // The rowid of the last successful INSERT on this connection (sqlite3_last_insert_rowid).
  std::int64_t last_insert_rowid() const;

  // The file of the connection's main database; none for an in-memory or temporary one, or
  // once closed.
  std::optional<std::filesystem::path> file() const;

  // Whether a transaction is open on this connection (not in autocommit mode).
  bool in_transaction() const;

  // The number of prepared statements held in the cache (for tests of the cache rule).
  std::size_t cached_statement_count() const;

  // Finalises the cached statements and closes the handle; the connection is unusable
  // afterwards (every call fails with "connection is closed"). The destructor does the same
  // and ignores a failure to close, which SQLite then completes when the last statement goes.
  Status close();
  bool is_open() const { return db_ != nullptr; }

  // The raw handle, for set-up that this wrapper does not cover. Null once closed.
  sqlite3* handle() { return db_; }

 private:
  class Prepared;
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    std::uint64_t last_used = 0;
  };

  explicit Connection(sqlite3* db, std::size_t cache_capacity);

  Result<Prepared> prepare(std::string_view sql, std::span<const BindValue> binds, bool reusable);
  void finalize_cache();

  sqlite3* db_ = nullptr;
  std::map<std::string, CachedStatement, std::less<>> cache_;
  std::size_t cache_capacity_ = 0;
  std::uint64_t use_clock_ = 0;
};

}  // namespace kestro::db
