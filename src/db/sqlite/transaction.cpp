#include "db/sqlite/transaction.h"

#include <utility>

#include "db/sqlite/sqlite_error.h"

namespace kestro::db {

Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& connection) {
  KESTRO_TRY(connection.execute_batch("BEGIN IMMEDIATE"));
  return ImmediateTransaction(connection, /*prepared=*/false);
}

Result<ImmediateTransaction> ImmediateTransaction::begin_prepared(Connection& connection) {
  KESTRO_TRY(connection.execute("BEGIN IMMEDIATE", {}, /*reusable=*/true));
  return ImmediateTransaction(connection, /*prepared=*/true);
}

Status ImmediateTransaction::run(std::string_view statement) {
  if (!prepared_) return connection_->execute_batch(statement);
  KESTRO_TRY(connection_->execute(statement, {}, /*reusable=*/true));
  return ok();
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      prepared_(other.prepared_),
      ended_(other.ended_) {}

ImmediateTransaction& ImmediateTransaction::operator=(ImmediateTransaction&& other) noexcept {
  if (this != &other) {
    // The replaced transaction ends as if destroyed.
    if (active()) (void)rollback();
    connection_ = std::exchange(other.connection_, nullptr);
    prepared_ = other.prepared_;
    ended_ = other.ended_;
  }
  return *this;
}

ImmediateTransaction::~ImmediateTransaction() {
  // Nothing to report to from a destructor. A failed ROLLBACK leaves the connection inside the
  // transaction, which its next BEGIN reports ("cannot start a transaction within a
  // transaction"), so the failure does not pass unnoticed.
  if (active()) (void)rollback();
}

Status ImmediateTransaction::commit() {
  if (!active()) return fail(sqlite_misuse("the transaction has already ended"));
  Status committed = run("COMMIT");
  // After a failed COMMIT (e.g. a busy database) the transaction is still open and is rolled
  // back when this object goes, unless SQLite has already rolled it back by itself.
  if (committed || !connection_->in_transaction()) ended_ = true;
  return committed;
}

Status ImmediateTransaction::rollback() {
  if (!active()) return fail(sqlite_misuse("the transaction has already ended"));
  ended_ = true;
  // Some errors (e.g. a full disk) make SQLite roll the transaction back on its own.
  if (!connection_->in_transaction()) return ok();
  return run("ROLLBACK");
}

}  // namespace kestro::db
