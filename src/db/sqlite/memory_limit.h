// A bound on what SQLite holds in the whole process.
//
// Every connection keeps a page cache of its own (up to 2 MiB by default), so a pool of ten
// connections that each served a few queries held ten such caches for as long as they lived.
// Past the soft limit SQLite recycles the least recently used pages of any connection before
// it allocates more; queries still run when the limit is reached, reading those pages again
// from the file (the system's page cache keeps them). Process-wide; any thread.
#pragma once

#include <cstdint>

namespace kestro::db {

void limit_sqlite_memory(std::int64_t soft_limit_bytes);

}  // namespace kestro::db
