// The four ways a caller runs a statement on a connection, plus the first-row read that
// treats a missing row as an error.
//
// Each passes the statement's text, binds and reusable flag to the connection, so only texts
// that are fixed for their shape enter the connection's prepared-statement cache.
//
// Threads: the thread that holds the connection. Failures: SQLite's errors come back
// unchanged (with their `SqliteCause`); `load_one` adds a `RowNotFound` error; `load_count`
// fails when the select gives no integer. Inside a transaction, pass its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/error/error.h"
#include "db/sql/select.h"
#include "db/sql/write.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/value.h"

namespace kestro::db {

// The typed cause of `load_one`'s error when the select returned no row.
struct RowNotFound {};

// Executes a write and returns the number of rows it changed.
Result<std::int64_t> execute(Connection& connection, const Insert& statement);
Result<std::int64_t> execute(Connection& connection, const Update& statement);
Result<std::int64_t> execute(Connection& connection, const Delete& statement);

// Loads every row, each with its columns in select-list order.
Result<std::vector<Row>> load_all(Connection& connection, const Select& statement);

// Hands every row to `each` in turn, as `Connection::query_each` does.
Status for_each_row(Connection& connection, const Select& statement,
                    const std::function<Status(Row&)>& each);

// The first row, or none.
Result<std::optional<Row>> load_first(Connection& connection, const Select& statement);
Result<std::optional<Row>> load_first(Connection& connection, const LastInsertRowid& statement);

// The first row; no row is an error "Record not found" with the cause `RowNotFound`.
Result<Row> load_one(Connection& connection, const Select& statement);

// The single integer of a COUNT(*) select.
Result<std::int64_t> load_count(Connection& connection, const Count& statement);

}  // namespace kestro::db
