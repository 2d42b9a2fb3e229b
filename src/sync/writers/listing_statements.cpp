#include "sync/writers/listing_statements.h"

#include <optional>
#include <utility>

#include "db/sql/run.h"

namespace kestro::sync {

const std::string& ListingStatements::upsert_text(const void* maker, const db::Insert& upsert) {
  const std::pair key{maker, upsert.presence()};
  auto found = upsert_texts_.find(key);
  if (found == upsert_texts_.end()) found = upsert_texts_.emplace(key, upsert.text()).first;
  return found->second;
}

bool ListingStatements::may_hold_temp_rows(db::Connection& connection, std::string_view table,
                                           std::string_view container_id, const db::Select& probe) {
  std::pair<std::string, std::string> key{std::string(table), std::string(container_id)};
  if (auto known = temp_rows_.find(key); known != temp_rows_.end()) return known->second;
  Result<std::optional<db::Row>> row = db::load_first(connection, probe);
  const bool may = !row || row->has_value();
  temp_rows_.emplace(std::move(key), may);
  return may;
}

}  // namespace kestro::sync
