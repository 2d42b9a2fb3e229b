// The targeted sync: the node tree of one workspace or share walked again between two sync
// cycles, when a long poll or the events poll saw activity in it.
//
// `run_targeted_sync` skips (logging why) while nobody is signed in, while a full sync cycle
// runs, when the container state blocks the container, when there is no pooled connection and
// when the container is not stored as joined (a storage event may name one the account left);
// otherwise it takes a sweep cut-off (RFC 3339, the form of the `refreshed` stamps) and then an
// activity stamp (database time form), runs the container node pass, emits "sync-complete",
// signals the File Provider and logs INFO "Targeted sync completed".
//
// `run_container_node_pass` turns one node sync into database and container-state changes: the
// node sync of the container's kind, one rerun with a refreshed token after an authentication
// error (that token serves the rerun only), the billing state, the stale node sweep and the
// `last_sync_activity` stamp after a complete listing, and the confirmation of pushed mutation
// jobs in every case. The container resync runs it for new containers.
//
// Log target "kestro_desktop_lib::sync::long_poll". Threads: the caller's (a long-poll task or
// the events-poll task); several may run at once, also for one container, each on its own
// connection. Neither watches a cancellation token and neither fails: every failure is logged
// where it happens.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "db/sqlite/connection.h"
#include "sync/nodes/container_kind.h"

namespace kestro::sync {

void run_targeted_sync(const app::AppHandle& app, const ContainerKind& container);

void run_container_node_pass(const app::AppHandle& app, db::Connection& connection,
                             std::string_view access_token, const ContainerKind& container,
                             std::string_view sweep_cutoff, std::string_view activity_stamp);

}  // namespace kestro::sync
