#include "db/sqlite/sqlite_error.h"

#include <sqlite3.h>

#include "core/error/causes.h"

namespace kestro::db {

Error sqlite_error(sqlite3* db, int rc) {
  if (db == nullptr) return sqlite_error_from_code(rc);
  int extended = sqlite3_extended_errcode(db);
  // The handle's code can be stale (or SQLITE_OK) when the failing call does not set it, e.g.
  // some open failures; the returned code is then the better witness.
  if ((extended & 0xff) == SQLITE_OK ||
      ((rc & 0xff) != SQLITE_OK && (extended & 0xff) != (rc & 0xff))) {
    return sqlite_error_from_code(rc);
  }
  return Error::with_cause(std::string(sqlite3_errmsg(db)),
                           SqliteCause{.code = extended & 0xff, .extended_code = extended});
}

Error sqlite_error_from_code(int rc) {
  return Error::with_cause(std::string(sqlite3_errstr(rc)),
                           SqliteCause{.code = rc & 0xff, .extended_code = rc});
}

Error sqlite_misuse(std::string message) {
  return Error::with_cause(std::move(message),
                           SqliteCause{.code = SQLITE_MISUSE, .extended_code = SQLITE_MISUSE});
}

}  // namespace kestro::db
