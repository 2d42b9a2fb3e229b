#include "sync/writers/listing_transaction.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/error/causes.h"

namespace kestro::sync {
namespace {

Error with_database_text(std::string_view prefix, const Error& inner) {
  std::string message = std::string(prefix) + inner.message();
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
  if (transaction.active()) (void)transaction.rollback();
  return fail(with_database_text("Failed to commit transaction: ", committed.error()));
}

}  // namespace kestro::sync
