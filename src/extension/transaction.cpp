/*
 * Runs a caller's steps as one database write: they are committed together or rolled back, and a
 * failure is logged and returned as a server-unreachable error. Steps signal failure by returning
 * a text.
 */
#include "extension/transaction.h"

#include <fmt/format.h>

#include "db/sqlite/transaction.h"
#include "extension/operation_support.h"

namespace kestro::extension {

namespace {

ExtensionError logged(std::string text) {
  return logged_error(ExtensionErrorKind::ServerUnreachable, std::move(text));
}

}  // namespace

std::optional<ExtensionError> run_immediate_transaction(db::Connection& connection,
                                                        const TransactionSteps& steps) {
  auto transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction)
    return logged(fmt::format("Failed to begin transaction: {}", transaction.error().message()));
  if (StepFailure failure = steps(connection)) {
    (void)transaction->rollback();  // its own failure changes nothing for the caller
    return logged(std::move(*failure));
  }
  // A failed commit can leave the transaction open, so it is rolled back before the connection is
  // used again.
  if (auto committed = transaction->commit(); !committed) {
    (void)transaction->rollback();
    return logged(fmt::format("Failed to commit transaction: {}", committed.error().message()));
  }
  return std::nullopt;
}

}  // namespace kestro::extension
