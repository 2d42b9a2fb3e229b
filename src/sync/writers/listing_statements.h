// What a listing writer keeps from one listing to the next, so that the work per listed node
// is one upsert and the work per listing a few queries:
//   - the text of each shape of its upserts (the maker and the values present decide it),
//     written once for the writer's life instead of once per row; the connection's kept
//     statements (db::KeptStatements) then find the prepared statement by that text;
//   - for the transaction under way, whether a container's table holds any temporary row at
//     all, asked once per container, table and transaction: while the transaction holds the
//     write lock no one else can add one, and the writers only ever remove them. A probe that
//     fails counts as "it may", so the listing's own query still runs.
//
// Internal to the writers. Threads: the thread that holds the connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "db/sql/select.h"
#include "db/sql/write.h"
#include "db/sqlite/connection.h"

namespace kestro::sync {

class ListingStatements {
 public:
  // `maker` names the upsert's maker (the table it writes), the same for every call of it.
  const std::string& upsert_text(const void* maker, const db::Insert& upsert);

  // Whether the container's table (`table`, a stable name) may hold temporary rows: `probe`
  // (a select of one temporary row) is run the first time in a transaction.
  bool may_hold_temp_rows(db::Connection& connection, std::string_view table,
                          std::string_view container_id, const db::Select& probe);

  // At the start of each transaction.
  void forget_temp_rows() { temp_rows_.clear(); }

 private:
  std::map<std::pair<const void*, std::uint64_t>, std::string> upsert_texts_;
  std::map<std::pair<std::string, std::string>, bool, std::less<>> temp_rows_;
};

}  // namespace kestro::sync
