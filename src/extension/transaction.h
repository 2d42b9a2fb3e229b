// The immediate transaction every multi-statement write of the extension's item operations
// uses: "BEGIN IMMEDIATE", the steps in order, "COMMIT". The first failing step ends the body:
// its text is logged, the transaction rolls back (a failed rollback is ignored) and the
// operation fails with `ServerUnreachable` and that text. A failed begin or commit fails the
// same way with "Failed to begin transaction: {}" / "Failed to commit transaction: {}" (after
// a rollback for the commit).
//
// Runs on the caller's thread and connection; the database's busy timeout lets a blocked
// begin wait for the write lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "db/sqlite/connection.h"
#include "extension/errors.h"

namespace kestro::extension {

// A step's failure: the text that is logged and becomes the operation's message.
using StepFailure = std::optional<std::string>;
using TransactionSteps = std::function<StepFailure(db::Connection&)>;

// None on success.
std::optional<ExtensionError> run_immediate_transaction(db::Connection& connection,
                                                        const TransactionSteps& steps);

}  // namespace kestro::extension
