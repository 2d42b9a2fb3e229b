/*
 * Wraps a database transaction's begin and commit so that a failure reads as a fixed prefix plus
 * SQLite's text and still carries its code. write_in_own_transaction chains the two around a
 * caller's callback: begin, write, commit, then the follow-up with the strings the write returned.
 */
#include "sync/writers/listing_transaction.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/error/causes.h"

namespace kestro::sync {
namespace {

Error with_database_text(std::string_view prefix, const Error& inner) {
  std::string message = std::string(prefix) + inner.message();
  // The cause is copied onto the new error because is_busy in the listing writer decides on its
  // code, not on the text, whether to retry.
  if (const auto* cause = inner.find<SqliteCause>()) {
    return Error::with_cause(std::move(message), *cause);
  }
  return Error(std::move(message));
}

}  // namespace

Result<db::ImmediateTransaction> begin_listing_transaction(db::Connection& connection) {
  Result<db::ImmediateTransaction> transaction =
      db::ImmediateTransaction::begin_prepared(connection);
  if (!transaction) {
    return fail(with_database_text("Failed to begin transaction: ", transaction.error()));
  }
  return transaction;
}

Status commit_listing_transaction(db::ImmediateTransaction& transaction) {
  Status committed = transaction.commit();
  if (committed) return ok();
  // SQLite ends the transaction itself on some errors, so a rollback is issued only while one is
  // still open.
  if (transaction.active()) (void)transaction.rollback();
  return fail(with_database_text("Failed to commit transaction: ", committed.error()));
}

Status write_in_own_transaction(
    db::Connection& connection,
    const std::function<std::vector<std::string>(ListingStatements&)>& write,
    const std::function<void(const std::vector<std::string>&)>& after) {
  KESTRO_ASSIGN_OR_RETURN(db::ImmediateTransaction transaction,
                          begin_listing_transaction(connection));
  ListingStatements statements;
  const std::vector<std::string> records = write(statements);
  KESTRO_TRY(commit_listing_transaction(transaction));
  after(records);
  return ok();
}

}  // namespace kestro::sync
