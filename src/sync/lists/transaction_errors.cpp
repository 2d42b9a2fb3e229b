/*
 * Builds both transaction errors through one helper that puts a prefix before the database's text
 * and carries the SQLite cause over.
 */
#include "sync/lists/transaction_errors.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/error/causes.h"

namespace kestro::sync {
namespace {

Error with_database_text(std::string_view prefix, const Error& database_error) {
  std::string message = std::string(prefix) + database_error.message();
  // The new error starts with text only; without this step callers could no longer find the result
  // codes.
  if (const auto* cause = database_error.find<SqliteCause>()) {
    return Error::with_cause(std::move(message), *cause);
  }
  return Error(std::move(message));
}

}  // namespace

Error begin_transaction_error(const Error& database_error) {
  return with_database_text("Failed to begin transaction: ", database_error);
}

Error commit_transaction_error(const Error& database_error) {
  return with_database_text("Failed to commit transaction: ", database_error);
}

}  // namespace kestro::sync
