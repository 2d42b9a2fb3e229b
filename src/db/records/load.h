// Loads of decoded records over the statement run modes (db/sql/run.h):
//
//   KESTRO_ASSIGN_OR_RETURN(auto orgs, load_all_records(conn, select_all_orgs(), decode_org_row));
//   KESTRO_ASSIGN_OR_RETURN(auto ws, load_first_record(conn, select_workspace_by_id(id),
//                                                     decode_workspace_row));
//
// `load_all_records` returns every row in statement order; the first row that fails to decode
// ends the load with its error and no rows; no rows is an empty list. `load_first_record`
// decodes the first row of a statement that ends in LIMIT 1; no row is the error "Record not
// found" (typed cause `RowNotFound`). SQLite's errors come back unchanged.
//
// Threads: the thread that holds the connection.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "db/sql/run.h"
#include "db/sql/select.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/value.h"

namespace kestro::db {

// The record type a decoder `Result<T> (const Row&)` builds.
template <class Decode>
using DecodedRecord = typename std::invoke_result_t<Decode&, const Row&>::value_type;

// The record type a taking decoder `Result<T> (Row&)` builds.
template <class Take>
using TakenRecord = typename std::invoke_result_t<Take&, Row&>::value_type;

namespace detail {

// Every row of `statement` decoded in statement order, each handed to `decode` as `RowRef` as
// it is stepped to: the rows are never all held next to their records.
template <class Record, class RowRef, class Decode>
Result<std::vector<Record>> load_all_decoded(Connection& connection, const Select& statement,
                                             Decode& decode) {
  std::vector<Record> records;
  KESTRO_TRY(for_each_row(connection, statement, [&](Row& row) -> Status {
    KESTRO_ASSIGN_OR_RETURN(auto record, decode(static_cast<RowRef>(row)));
    records.push_back(std::move(record));
    return ok();
  }));
  return records;
}

}  // namespace detail

template <class Decode>
Result<std::vector<DecodedRecord<Decode>>> load_all_records(Connection& connection,
                                                            const Select& statement,
                                                            Decode&& decode) {
  return detail::load_all_decoded<DecodedRecord<Decode>, const Row&>(connection, statement, decode);
}

// As `load_all_records`, with a decoder that takes each row's texts (row_reader.h): no text is
// copied on its way from the statement to the record.
template <class Take>
Result<std::vector<TakenRecord<Take>>> load_all_taken_records(Connection& connection,
                                                              const Select& statement,
                                                              Take&& take) {
  return detail::load_all_decoded<TakenRecord<Take>, Row&>(connection, statement, take);
}

template <class Decode>
Result<DecodedRecord<Decode>> load_first_record(Connection& connection, const Select& statement,
                                                Decode&& decode) {
  KESTRO_ASSIGN_OR_RETURN(Row row, load_one(connection, statement));
  return decode(row);
}

}  // namespace kestro::db
