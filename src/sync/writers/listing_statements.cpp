/*
 * Keeps prepared upserts across listings and remembers which containers hold temporary rows.
 * load_temp_rows asks may_hold_temp_rows first, and so skips its own query for containers known to
 * have none. The remembered answers hold until forget_temp_rows clears them, which each new
 * transaction needs.
 */
#include "sync/writers/listing_statements.h"

#include <utility>

#include "db/records/projections.h"
#include "db/sql/run.h"

namespace kestro::sync {

Result<db::Statement*> ListingStatements::upsert(db::Connection& connection,
                                                 const ListingTable& table) {
  for (KeptUpsert& kept : upserts_) {
    if (kept.table == &table) return &kept.statement;
  }
  KESTRO_ASSIGN_OR_RETURN(db::Statement statement,
                          db::Statement::prepare(connection, table.upsert_text()));
  upserts_.push_back(KeptUpsert{&table, std::move(statement)});
  return &upserts_.back().statement;
}

bool ListingStatements::may_hold_temp_rows(db::Connection& connection, const ListingTable& table,
                                           std::string_view container_id) {
  auto known = temp_rows_.find(table.table);
  if (known == temp_rows_.end()) {
    std::optional<std::set<std::string, std::less<>>> containers;
    if (Result<std::vector<db::Row>> rows =
            db::load_all(connection, table.select_temp_containers())) {
      // An empty set means the probe worked and found nothing; no set at all means the answer is
      // unknown.
      containers.emplace();
      for (const db::Row& row : *rows) {
        Result<std::string> id = db::decode_text_row(row);
        if (!id) {
          containers.reset();  // unreadable: every container may hold some
          break;
        }
        containers->insert(std::move(*id));
      }
    }
    // A failed probe is kept as well, so it is not repeated before the next clearing.
    known = temp_rows_.emplace(std::string(table.table), std::move(containers)).first;
  }
  // With a set holding only 7, container 7 gives true and 8 false; without a set both give true.
  return !known->second || known->second->contains(container_id);
}

ListingStatements::TempRowsByName ListingStatements::load_temp_rows(db::Connection& connection,
                                                                    const ListingTable& table,
                                                                    std::string_view container_id,
                                                                    std::string_view parent) {
  TempRowsByName by_name;
  if (!may_hold_temp_rows(connection, table, container_id)) return by_name;
  Result<std::vector<db::Row>> rows =
      db::load_all(connection, table.select_temp_at(container_id, parent));
  if (!rows) return by_name;
  for (const db::Row& row : *rows) {
    Result<db::TextPairRow> decoded = db::decode_text_pair_row(row);
    // The pair is id, then name. Rows (temp_1, a) and (temp_2, a) give a the queue temp_1, temp_2,
    // whose front resolve_temp_row takes first. An undecodable row is passed over.
    if (decoded) by_name[decoded->second].push_back(std::move(decoded->first));
  }
  return by_name;
}

}  // namespace kestro::sync
