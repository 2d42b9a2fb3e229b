// An immediate transaction ("BEGIN IMMEDIATE") on one connection.
//
// Ownership: the transaction borrows its connection, which must outlive it and stay in place
// (not moved) while it lives. It is movable, not copyable; a moved-from transaction does nothing.
//
// Threads: the thread that uses the connection.
//
// Lifecycle: `begin` takes SQLite's write lock up front (so a busy database fails at the start,
// not halfway). `commit` ends it; a failed commit is an error and the transaction is then rolled
// back when the object goes. Destroying an uncommitted transaction rolls it back. Functions that
// must run inside a transaction take the transaction (or its connection) as a parameter.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "db/sqlite/connection.h"

namespace kestro::db {

class ImmediateTransaction {
 public:
  // Fails with SQLite's error (e.g. "database is locked", or "cannot start a transaction within
  // a transaction").
  static Result<ImmediateTransaction> begin(Connection& connection);
  // The same, with BEGIN IMMEDIATE, COMMIT and ROLLBACK run as statements kept in the
  // connection's statement cache: a writer that opens many transactions parses them once.
  static Result<ImmediateTransaction> begin_prepared(Connection& connection);

  ImmediateTransaction(ImmediateTransaction&& other) noexcept;
  ImmediateTransaction& operator=(ImmediateTransaction&& other) noexcept;
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ~ImmediateTransaction();

  // Commits. Calling it on a transaction that has already ended is an error.
  Status commit();
  // Rolls back now instead of at destruction, reporting SQLite's error if any.
  Status rollback();

  Connection& connection() { return *connection_; }
  bool active() const { return connection_ != nullptr && !ended_; }

 private:
  ImmediateTransaction(Connection& connection, bool prepared)
      : connection_(&connection), prepared_(prepared) {}

  Status run(std::string_view statement);

  Connection* connection_ = nullptr;
  bool prepared_ = false;
  bool ended_ = false;
};

}  // namespace kestro::db
