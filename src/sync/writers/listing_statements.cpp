#include "sync/writers/listing_statements.h"

#include <optional>
#include <utility>

#include "db/records/projections.h"
#include "db/sql/run.h"

namespace kestro::sync {

const std::string& ListingStatements::upsert_text(const void* maker, const db::Insert& upsert) {
  const std::pair key{maker, upsert.presence()};
  auto found = upsert_texts_.find(key);
  if (found == upsert_texts_.end()) found = upsert_texts_.emplace(key, upsert.text()).first;
  return found->second;
}

bool ListingStatements::may_hold_temp_rows(db::Connection& connection, std::string_view table,
                                           std::string_view container_id, db::Select (*probe)()) {
  auto known = temp_rows_.find(table);
  if (known == temp_rows_.end()) {
    std::optional<std::set<std::string, std::less<>>> containers;
    if (Result<std::vector<db::Row>> rows = db::load_all(connection, probe())) {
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
    known = temp_rows_.emplace(std::string(table), std::move(containers)).first;
  }
  return !known->second || known->second->contains(container_id);
}

ListingStatements::TempRowsByName ListingStatements::load_temp_rows(
    db::Connection& connection, std::string_view table, std::string_view container_id,
    std::string_view parent, db::Select (*probe)(),
    db::Select (*select_at)(std::string_view, std::string_view)) {
  TempRowsByName by_name;
  if (!may_hold_temp_rows(connection, table, container_id, probe)) return by_name;
  Result<std::vector<db::Row>> rows = db::load_all(connection, select_at(container_id, parent));
  if (!rows) return by_name;
  for (const db::Row& row : *rows) {
    Result<db::TextPairRow> decoded = db::decode_text_pair_row(row);
    if (decoded) by_name[decoded->second].push_back(std::move(decoded->first));
  }
  return by_name;
}

}  // namespace kestro::sync
