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

#include "core/error/error.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"

namespace kestro::sync {

Result<db::ImmediateTransaction> begin_listing_transaction(db::Connection& connection);
Status commit_listing_transaction(db::ImmediateTransaction& transaction);

}  // namespace kestro::sync
