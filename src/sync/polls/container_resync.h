// The container resync: after lifecycle events of workspaces or shares, the workspace and
// share lists are fetched again, what the service no longer lists is swept, the container
// hierarchy is reseeded, the containers that were not known before get a node pass, and the
// long polls are restarted for the current set; then "sync-complete" and the File Provider
// signal.
//
// Skipped (and logged) while nobody is signed in, while a full sync cycle runs and without a
// pooled connection. Everything after that runs to its end on that one connection, also when
// nothing changed.
//
// Log target "kestro_desktop_lib::sync::events_poll". Threads: the events-poll task; it does
// not watch a cancellation token. Never fails: failures are logged by the steps.
#pragma once

#include <set>
#include <string>

#include "app/app_handle.h"
#include "db/sqlite/connection.h"

namespace kestro::sync {

struct KnownContainerIds {
  std::set<std::string> workspaces;
  std::set<std::string> shares;
};

// The joined workspaces and shares as stored; a failed query gives an empty set.
KnownContainerIds load_known_container_ids(db::Connection& connection);

void resync_containers(const app::AppHandle& app);

}  // namespace kestro::sync
