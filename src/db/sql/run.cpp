/*
 * Runs statement descriptions on a connection. Each call takes the text, the bound values and the
 * reusable flag from the statement and hands them over together, so the three describe the same
 * shape. The templates serve the statement kinds that share a way of running, and the public
 * overloads fix which kinds are accepted. load_one and load_count build on the first-row read and
 * turn an unsuitable result into an error.
 */
#include "db/sql/run.h"

#include <utility>
#include <variant>

namespace kestro::db {
namespace {

template <class S>
Result<std::int64_t> execute_any(Connection& connection, const S& statement) {
  // The values are held in a local so that they outlive the call that receives them.
  const std::vector<BindValue> binds = statement.binds();
  return connection.execute(statement.text(), binds, statement.reusable());
}

template <class S>
Result<std::optional<Row>> first_any(Connection& connection, const S& statement) {
  const std::vector<BindValue> binds = statement.binds();
  return connection.query_first(statement.text(), binds, statement.reusable());
}

}  // namespace

Result<std::int64_t> execute(Connection& connection, const Insert& statement) {
  return execute_any(connection, statement);
}
Result<std::int64_t> execute(Connection& connection, const Update& statement) {
  return execute_any(connection, statement);
}
Result<std::int64_t> execute(Connection& connection, const Delete& statement) {
  return execute_any(connection, statement);
}

Result<std::vector<Row>> load_all(Connection& connection, const Select& statement) {
  const std::vector<BindValue> binds = statement.binds();
  return connection.query(statement.text(), binds, statement.reusable());
}

// The callback gets a row it may change, so it can decode with RowReader::kTakeTexts and move the
// texts out instead of copying them.
Status for_each_row(Connection& connection, const Select& statement,
                    const std::function<Status(Row&)>& each) {
  const std::vector<BindValue> binds = statement.binds();
  return connection.query_each(statement.text(), binds, statement.reusable(), each);
}

// The statement runs as written: no LIMIT is added here, so a caller who wants one sets it on the
// select.
Result<std::optional<Row>> load_first(Connection& connection, const Select& statement) {
  return first_any(connection, statement);
}
Result<std::optional<Row>> load_first(Connection& connection, const LastInsertRowid& statement) {
  return first_any(connection, statement);
}

Result<Row> load_one(Connection& connection, const Select& statement) {
  KESTRO_ASSIGN_OR_RETURN(std::optional<Row> row, load_first(connection, statement));
  // An absent row becomes an error only here; a failure of the query itself has already returned
  // above with its own cause.
  if (!row) return fail(Error::with_cause("Record not found", RowNotFound{}));
  return std::move(*row);
}

Result<std::int64_t> load_count(Connection& connection, const Count& statement) {
  KESTRO_ASSIGN_OR_RETURN(std::optional<Row> row, first_any(connection, statement));
  // The test for a missing row must come first, since the other two look inside the row. A count
  // of zero is an ordinary result and passes all three.
  if (!row || row->size() != 1 || !std::holds_alternative<std::int64_t>(row->front())) {
    return fail("COUNT(*) select returned no integer");
  }
  return std::get<std::int64_t>(row->front());
}

}  // namespace kestro::db
