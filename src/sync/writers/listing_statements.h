// What a listing writer keeps from one listing to the next, so that the work per listed node
// is one upsert and the work per listing a few queries:
//   - the text of each shape of its upserts (the maker and the values present decide it),
//     written once for the writer's life instead of once per row; the connection's kept
//     statements (db::KeptStatements) then find the prepared statement by that text;
//   - for the transaction under way, which containers a table holds temporary rows of, asked
//     once per table and transaction (one row per temporary row, read through the key's
//     index, so the cost does not grow with the tree): while the transaction holds the write
//     lock no one else can add one, and the writers only ever remove them. A probe that fails
//     counts as "every container may", so the listing's own query still runs.
//
// Internal to the writers. Threads: the thread that holds the connection.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "db/sql/select.h"
#include "db/sql/write.h"
#include "db/sqlite/connection.h"

namespace kestro::sync {

class ListingStatements {
 public:
  // `maker` names the upsert's maker (the table it writes), the same for every call of it.
  const std::string& upsert_text(const void* maker, const db::Insert& upsert);

  // Whether the container's table (`table`, a stable name) may hold temporary rows of it:
  // `probe` (the containers of the table's temporary rows, one text per row) is run the first
  // time in a transaction.
  bool may_hold_temp_rows(db::Connection& connection, std::string_view table,
                          std::string_view container_id, db::Select (*probe)());

  // Temporary ids of one listed parent, by name, in id order.
  using TempRowsByName = std::unordered_map<std::string, std::deque<std::string>>;

  // The parent's temporary rows (`select_at` answers id and name pairs), when `probe` says the
  // container may hold any; a failed query finds none, as a failed look-up of one did.
  TempRowsByName load_temp_rows(db::Connection& connection, std::string_view table,
                                std::string_view container_id, std::string_view parent,
                                db::Select (*probe)(),
                                db::Select (*select_at)(std::string_view, std::string_view));

  // At the start of each transaction.
  void forget_temp_rows() { temp_rows_.clear(); }

 private:
  std::map<std::pair<const void*, std::uint64_t>, std::string> upsert_texts_;
  // By table: the containers with temporary rows, or none when the probe failed.
  std::map<std::string, std::optional<std::set<std::string, std::less<>>>, std::less<>> temp_rows_;
};

}  // namespace kestro::sync
