// The errors of an immediate transaction that could not begin or commit, shared by every
// immediate transaction of the sync engine.
//
// The texts are "Failed to begin transaction: " and "Failed to commit transaction: " followed
// by the database's own text; the SQLite result codes stay reachable through
// `find<SqliteCause>()`. Pure functions; any thread.
#pragma once

#include "core/error/error.h"

namespace kestro::sync {

Error begin_transaction_error(const Error& database_error);
Error commit_transaction_error(const Error& database_error);

}  // namespace kestro::sync
