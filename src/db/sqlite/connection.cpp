#include "db/sqlite/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "db/sqlite/sqlite_error.h"

namespace kestro::db {

// A statement ready to step: either borrowed from the cache (reset and cleared when released, so
// it holds no read lock and no pointer into the caller's binds) or owned (finalised).
class Connection::Prepared {
 public:
  Prepared(sqlite3_stmt* statement, bool owned) : statement_(statement), owned_(owned) {}
  Prepared(Prepared&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)), owned_(other.owned_) {}
  Prepared& operator=(Prepared&&) = delete;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    if (statement_ == nullptr) return;
    if (owned_) {
      sqlite3_finalize(statement_);
    } else {
      // The result of reset repeats the last step's error, already reported: ignored here.
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }

  sqlite3_stmt* get() const { return statement_; }
  sqlite3_stmt* release() { return std::exchange(statement_, nullptr); }

 private:
  sqlite3_stmt* statement_;
  bool owned_;
};

namespace {

constexpr std::string_view kClosed = "the database connection is closed";

int open_flags(const OpenOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (options.mode) {
    case OpenOptions::Mode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenOptions::Mode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenOptions::Mode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  return flags;
}

// With URI names enabled, a relative path that happens to begin with "file:" would be read as
// a URI (and its query as options); "./" keeps it the file it names.
std::string file_name_for(const std::filesystem::path& file, bool uri) {
  std::string name = file.string();
  if (uri && name.starts_with("file:")) name.insert(0, "./");
  return name;
}

Status check_text(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    // SQLite would stop reading at the NUL and silently ignore the rest.
    return fail(sqlite_misuse("SQL text contains a NUL character"));
  }
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(sqlite_misuse("SQL text is too long"));
  }
  return ok();
}

Status bind_all(sqlite3* db, sqlite3_stmt* statement, std::span<const BindValue> binds) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(expected) != binds.size()) {
    return fail(sqlite_misuse(fmt::format("statement has {} parameters but {} values were bound",
                                          expected, binds.size())));
  }
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    // Text is bound without a copy: the caller's values outlive the run, and the statement's
    // bindings are cleared (or the statement finalised) before the run returns.
    const int rc = std::visit(
        [&](const auto& value) -> int {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            return sqlite3_bind_int(statement, index, value);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(statement, index, value);
          } else {
            return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC,
                                       SQLITE_UTF8);
          }
        },
        binds[i]);
    if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  }
  return ok();
}

// Fills `row` with the statement's current row, in the room `row` already has.
Status read_row_into(sqlite3* db, sqlite3_stmt* statement, Row& row) {
  const int count = sqlite3_column_count(statement);
  row.clear();
  row.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, i)));
        break;
      case SQLITE_FLOAT:
        row.emplace_back(sqlite3_column_double(statement, i));
        break;
      case SQLITE_TEXT: {
        const auto* text = sqlite3_column_text(statement, i);
        const int bytes = sqlite3_column_bytes(statement, i);
        if (text == nullptr && sqlite3_errcode(db) == SQLITE_NOMEM) {
          return fail(sqlite_error(db, SQLITE_NOMEM));
        }
        row.emplace_back(text == nullptr ? std::string()
                                         : std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(bytes)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
        const int bytes = sqlite3_column_bytes(statement, i);
        if (data == nullptr && bytes > 0) return fail(sqlite_error(db, SQLITE_NOMEM));
        Blob blob;
        if (data != nullptr) blob.bytes.assign(data, data + bytes);
        row.emplace_back(std::move(blob));
        break;
      }
      default:
        row.emplace_back(nullptr);
        break;
    }
  }
  return ok();
}

Result<Row> read_row(sqlite3* db, sqlite3_stmt* statement) {
  Row row;
  KESTRO_TRY(read_row_into(db, statement, row));
  return row;
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file, const OpenOptions& options) {
  const std::string name = file_name_for(file, options.uri);
  if (name.find('\0') != std::string::npos) {
    return fail(sqlite_misuse("the database path contains a NUL character"));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, open_flags(options), nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close(db);  // a failed open may still have allocated a handle; null is a no-op
    return fail(std::move(error));
  }
  // Codes of later calls on this handle carry the extended detail too.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, options.statement_cache_capacity);
}

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      cache_capacity_(other.cache_capacity_),
      use_clock_(other.use_clock_) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closing the replaced connection cannot be reported from here; see the destructor.
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    cache_capacity_ = other.cache_capacity_;
    use_clock_ = other.use_clock_;
  }
  return *this;
}

Connection::~Connection() {
  // A destructor has no one to report to. close() finalises every statement this wrapper made,
  // so closing can only fail through outside use of handle(); SQLite then closes the handle
  // once those statements are finalised.
  (void)close();
}

void Connection::finalize_cache() {
  for (auto& [text, cached] : cache_) sqlite3_finalize(cached.statement);
  cache_.clear();
}

Status Connection::close() {
  if (db_ == nullptr) return ok();
  finalize_cache();
  sqlite3* db = std::exchange(db_, nullptr);
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);  // defers the close until the outstanding statements are finalised
    return fail(std::move(error));
  }
  return ok();
}

Result<Connection::Prepared> Connection::prepare(std::string_view sql,
                                                 std::span<const BindValue> binds, bool reusable) {
  if (db_ == nullptr) return fail(sqlite_misuse(std::string(kClosed)));
  KESTRO_TRY(check_text(sql));

  if (reusable) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      it->second.last_used = ++use_clock_;
      sqlite3_stmt* statement = it->second.statement;
      // Released statements are already reset and cleared; this makes reuse safe whatever
      // happened since, and bind_all binds every parameter again.
      sqlite3_reset(statement);
      Prepared prepared(statement, /*owned=*/false);
      KESTRO_TRY(bind_all(db_, statement, binds));
      return prepared;
    }
  }

  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              reusable ? SQLITE_PREPARE_PERSISTENT : 0, &statement, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  if (statement == nullptr) return fail(sqlite_misuse("SQL text holds no statement"));
  Prepared owned(statement, /*owned=*/true);

  // Only one statement may be given; SQLite would ignore the rest without a word.
  const auto consumed = static_cast<std::size_t>(tail - sql.data());
  if (consumed < sql.size()) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(sql.size() - consumed), 0, &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    if (next != nullptr) {
      return fail(sqlite_misuse("SQL text holds more than one statement; use execute_batch"));
    }
  }

  KESTRO_TRY(bind_all(db_, statement, binds));
  if (!reusable || cache_capacity_ == 0) return owned;

  if (cache_.size() >= cache_capacity_) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    sqlite3_finalize(oldest->second.statement);
    cache_.erase(oldest);
  }
  cache_.emplace(std::string(sql), CachedStatement{statement, ++use_clock_});
  // The cache owns it now; from here on it is only reset when released.
  return Prepared(owned.release(), /*owned=*/false);
}

Status Connection::execute_batch(std::string_view sql) {
  if (db_ == nullptr) return fail(sqlite_misuse(std::string(kClosed)));
  KESTRO_TRY(check_text(sql));
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db_, rc);
    sqlite3_free(message);  // the same text as sqlite3_errmsg, which the error already holds
    return fail(std::move(error));
  }
  return ok();
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::span<const BindValue> binds,
                                         bool reusable) {
  KESTRO_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, binds, reusable));
  const sqlite3_int64 before = sqlite3_total_changes64(db_);
  for (;;) {
    const int rc = sqlite3_step(prepared.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite_error(db_, rc));
  }
  // sqlite3_changes64 keeps the count of the last INSERT/UPDATE/DELETE, even when this
  // statement was of another kind; a statement that changed nothing reports 0.
  if (sqlite3_total_changes64(db_) == before) return std::int64_t{0};
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::vector<Row>> Connection::query(std::string_view sql, std::span<const BindValue> binds,
                                           bool reusable) {
  KESTRO_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, binds, reusable));
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(prepared.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite_error(db_, rc));
    KESTRO_ASSIGN_OR_RETURN(Row row, read_row(db_, prepared.get()));
    rows.push_back(std::move(row));
  }
  return rows;
}

Status Connection::query_each(std::string_view sql, std::span<const BindValue> binds, bool reusable,
                              const std::function<Status(Row&)>& each) {
  KESTRO_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, binds, reusable));
  Row row;  // one for every row in turn: stepping through a listing allocates no row each
  for (;;) {
    const int rc = sqlite3_step(prepared.get());
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) return fail(sqlite_error(db_, rc));
    KESTRO_TRY(read_row_into(db_, prepared.get(), row));
    KESTRO_TRY(each(row));
  }
}

Result<std::optional<Row>> Connection::query_first(std::string_view sql,
                                                   std::span<const BindValue> binds,
                                                   bool reusable) {
  KESTRO_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, binds, reusable));
  const int rc = sqlite3_step(prepared.get());
  if (rc == SQLITE_DONE) return std::optional<Row>();
  if (rc != SQLITE_ROW) return fail(sqlite_error(db_, rc));
  KESTRO_ASSIGN_OR_RETURN(Row row, read_row(db_, prepared.get()));
  return std::optional<Row>(std::move(row));
}

std::int64_t Connection::last_insert_rowid() const {
  return db_ == nullptr ? 0 : static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

std::optional<std::filesystem::path> Connection::file() const {
  if (db_ == nullptr) return std::nullopt;
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::filesystem::path(name);
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::size_t Connection::cached_statement_count() const { return cache_.size(); }

}  // namespace kestro::db
