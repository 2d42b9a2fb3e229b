// The indexes that the application's hot queries need beyond those the migrations make.
//
// The migrations and their recorded versions are fixed; these indexes are created after them
// on every opening of the database, each with CREATE INDEX IF NOT EXISTS, so an existing
// database gains them once and a database that has them is left as it is. They change no
// table, column or recorded version:
//   - the node tables on (container, parent, name): the children of one folder (the
//     extension's listings and the working set, the subtree walks), the child of one name (the
//     mount's look-ups by name, the sync's temporary rows by name), the listing writer's
//     look-ups at one place, and the reparenting of a merged temporary folder's children.
//     The (container, parent) indexes of earlier versions are dropped: the new ones serve
//     their queries.
//
// Threads: the caller's, on the connection it gives. Failures: SQLite's error, unchanged (an
// index that could not be made leaves the ones before it in place).
#pragma once

#include "core/error/error.h"
#include "db/sqlite/connection.h"

namespace kestro::db {

Status create_query_indexes(Connection& connection);

}  // namespace kestro::db
