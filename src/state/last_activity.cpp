/*
 * Keeps one marker per container id and refills the whole map from the database. The refill reads
 * both queries into a local list first and takes the write hold only for the swap, so readers are
 * not kept waiting by the database. Markers stored through `set` before that hold are discarded by
 * the refill.
 */
#include "state/last_activity.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"

namespace kestro::state {

namespace {

constexpr std::string_view kLastActivityLogTarget = "kestro_desktop_lib::state";

}  // namespace

std::optional<std::string> LastActivityMap::get(std::string_view id) const {
  std::shared_lock lock(mutex);
  const auto it = markers.find(std::string(id));
  if (it == markers.end()) return std::nullopt;
  return it->second;
}

void LastActivityMap::set(std::string id, std::string marker) {
  std::unique_lock lock(mutex);
  markers[std::move(id)] = std::move(marker);
}

std::size_t LastActivityMap::size() const {
  std::shared_lock lock(mutex);
  return markers.size();
}

void seed_last_activity_map(LastActivityMap& map, std::string_view fallback, db::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> entries;
  const auto collect = [&](const db::Select& statement, std::string_view failure) {
    auto rows = db::load_all_records(conn, statement, db::decode_text_and_optional_text_row);
    if (!rows) {
      KESTRO_LOG_ERROR(kLastActivityLogTarget, failure, log::field("error", rows.error()));
      // Leaves only this query's rows out; the other query's rows still reach the map.
      return;
    }
    for (auto& [id, marker] : *rows) {
      entries.emplace_back(std::move(id), marker ? std::move(*marker) : std::string(fallback));
    }
  };
  collect(db::select_workspace_last_sync_activity(),
          "Failed to query workspace IDs for activity map");
  collect(db::select_share_last_sync_activity(), "Failed to query share IDs for activity map");

  std::unique_lock lock(map.mutex);
  map.markers.clear();
  // Workspaces were collected first, so a later share with the same id overwrites the marker.
  // Three workspaces and two shares with one id in common give five entries here but a logged
  // count of 4.
  for (auto& [id, marker] : entries) map.markers[std::move(id)] = std::move(marker);
  KESTRO_LOG_DEBUG(kLastActivityLogTarget, "Seeded last-activity map",
                   log::field("count", static_cast<std::uint64_t>(map.markers.size())));
}

}  // namespace kestro::state
