// Builds the error values of failed SQLite calls. Internal to the SQLite wrapper.
#pragma once

#include <string>

#include "core/error/error.h"

struct sqlite3;

namespace kestro::db {

// The error of the last failed call on `db`: SQLite's message (sqlite3_errmsg) and a
// `SqliteCause` with the primary and extended codes. `rc` is the failed call's result code,
// used when `db` is null or reports no error of its own.
Error sqlite_error(sqlite3* db, int rc);

// An error with SQLite's description of `rc` (sqlite3_errstr), for failures without a handle.
Error sqlite_error_from_code(int rc);

// A misuse of the wrapper that SQLite itself would not report (code SQLITE_MISUSE).
Error sqlite_misuse(std::string message);

}  // namespace kestro::db
