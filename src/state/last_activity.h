// The last-activity map: container id (workspace or share, without kind) -> the marker the
// long polls continue from.
//
// `LastActivityMap` is shared (std::shared_ptr) between the application state and the
// long-poll tasks. Its reader-writer lock may be held across a wait by a long-poll task that
// reads or stores one marker; `seed_last_activity_map` waits for the write hold on its own
// thread and holds no other lock meanwhile. Any thread may use it. Nothing fails: a failed
// query is logged at ERROR (target "kestro_desktop_lib::state") and the map is refilled from
// the other query alone.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite/connection.h"

namespace kestro::state {

struct LastActivityMap {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::string> markers;

  // One-hold helpers for callers that need nothing more.
  std::optional<std::string> get(std::string_view id) const;
  void set(std::string id, std::string marker);
  std::size_t size() const;
};

// Refills `map` with the `last_sync_activity` of every joined workspace, then every joined
// share (a share's marker wins over a workspace with the same id); a NULL marker becomes
// `fallback`. Logs DEBUG "Seeded last-activity map" with `count`. Blocks the calling thread
// while it waits for the write hold.
void seed_last_activity_map(LastActivityMap& map, std::string_view fallback, db::Connection& conn);

}  // namespace kestro::state
