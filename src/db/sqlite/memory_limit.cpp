/*
 * Passes one process-wide heap bound to SQLite and drops the previous bound that the call returns.
 */
#include "db/sqlite/memory_limit.h"

#include <sqlite3.h>

namespace kestro::db {

// Zero lifts the limit; a negative value leaves it as it is.
void limit_sqlite_memory(std::int64_t soft_limit_bytes) {
  (void)::sqlite3_soft_heap_limit64(soft_limit_bytes);
}

}  // namespace kestro::db
