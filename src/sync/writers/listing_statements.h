// What a listing writer keeps from one listing to the next, so that the work per listed node
// is one run of a prepared upsert and the work per listing a few queries:
//   - the upsert of each node table it writes (node_kind.h: `ListingTable::upsert_text`),
//     prepared the first time the table is written and kept for the writer's life, so that a
//     row is its values bound by position and one run, with no statement text made or looked
//     up for it;
//   - for the transaction under way, which containers a table holds temporary rows of, asked
//     once per table and transaction (one row per temporary row, read through the key's
//     index, so the cost does not grow with the tree): while the transaction holds the write
//     lock no one else can add one, and the writers only ever remove them. A probe that fails
//     counts as "every container may", so the listing's own query still runs.
//
// Internal to the writers. Threads: the thread that holds the connection, which must outlive
// the statements kept.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error/error.h"
#include "db/sql/select.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/statement.h"
#include "sync/writers/node_kind.h"

namespace kestro::sync {

class ListingStatements {
 public:
  // The table's upsert, prepared on first use; SQLite's error when it cannot be prepared
  // (asked again at the next row).
  Result<db::Statement*> upsert(db::Connection& connection, const ListingTable& table);

  // Whether the container's table may hold temporary rows of it: the table's probe is run the
  // first time in a transaction.
  bool may_hold_temp_rows(db::Connection& connection, const ListingTable& table,
                          std::string_view container_id);

  // Temporary ids of one listed parent, by name, in id order.
  using TempRowsByName = std::unordered_map<std::string, std::deque<std::string>>;

  // The parent's temporary rows, when the probe says the container may hold any; a failed
  // query finds none, as a failed look-up of one did.
  TempRowsByName load_temp_rows(db::Connection& connection, const ListingTable& table,
                                std::string_view container_id, std::string_view parent);

  // At the start of each transaction.
  void forget_temp_rows() { temp_rows_.clear(); }

 private:
  struct KeptUpsert {
    const ListingTable* table = nullptr;
    db::Statement statement;
  };
  std::deque<KeptUpsert> upserts_;  // one per table written; their places never move
  // By table: the containers with temporary rows, or none when the probe failed.
  std::map<std::string, std::optional<std::set<std::string, std::less<>>>, std::less<>> temp_rows_;
};

}  // namespace kestro::sync
