// The immediate transaction of one listing write, with the texts its failures carry.
//
// `begin_listing_transaction` fails with "Failed to begin transaction: " and SQLite's text;
// `commit_listing_transaction` fails with "Failed to commit transaction: " and SQLite's text
// after rolling back (a failing rollback is ignored: the commit error is the one answered).
// SQLite's codes stay reachable through `find<SqliteCause>()`. BEGIN, COMMIT and ROLLBACK are
// kept prepared on the connection (ImmediateTransaction::begin_prepared). Internal to the
// writers.
//
// Threads: the thread that holds the connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "sync/writers/listing_statements.h"

namespace kestro::sync {

Result<db::ImmediateTransaction> begin_listing_transaction(db::Connection& connection);
Status commit_listing_transaction(db::ImmediateTransaction& transaction);

// One listing in a transaction of its own: `write` runs inside it with statements of its own
// and answers what the commit must be followed by, which goes to `after` once it has
// committed; a transaction that does not begin or rolls back hands nothing on.
Status write_in_own_transaction(
    db::Connection& connection,
    const std::function<std::vector<std::string>(ListingStatements&)>& write,
    const std::function<void(const std::vector<std::string>&)>& after);

}  // namespace kestro::sync
