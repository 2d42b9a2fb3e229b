// After a complete node sync: the stale node sweep and the sync-activity stamp of one
// container.
//
// The sweep deletes, in one immediate transaction, the container's file and folder rows whose
// `refreshed` stamp sorts before the cut-off (the time taken before the node sync began, in the
// same RFC 3339 form), except temporary rows ("temp_" ids) and the nodes of the pending set's
// protected ids (the container's queued and pushed mutation jobs as loaded before the walk; a
// pushed removal the walk did not see protects nothing, see `sweep_protected_nodes`).
// Every swept row gets a "delete" row in the transfer history inside the same transaction; a
// history row that cannot be inserted is left out. Only after the commit are the swept items
// appended to "deleted_identifiers" ("wsfile:"/"shfile:" ids of the files first, in the
// order they were selected, then "wsf:"/"shf:" ids of the folders), so the extension never
// hears of a deletion that was rolled back.
//
// The stamp sets the container row's `last_sync_activity` to the given text (the database
// time form); a missing row is no error.
//
// Neither fails towards the caller: a failed begin, query, delete or commit rolls everything
// back and is logged at ERROR ("Failed to sweep stale workspace nodes" / "... share nodes"),
// a failed stamp at ERROR ("Failed to update workspace sync activity" / "... share ...").
// Log targets "kestro_desktop_lib::sync::workspace" / "...::share". Threads: the thread that
// holds the connection.
#pragma once

#include <string_view>

#include "db/sqlite/connection.h"
#include "jobs/mutations/pending_set.h"
#include "sync/nodes/node_container.h"
#include "sync/writers/listing_scope.h"

namespace kestro::sync {

void sweep_stale_nodes(const NodeContainer& container, db::Connection& connection,
                       std::string_view container_id, std::string_view cutoff,
                       const mutations::PendingSet& pending, const WriterEnvironment& env);
void sweep_stale_workspace_nodes(db::Connection& connection, std::string_view workspace_id,
                                 std::string_view cutoff, const mutations::PendingSet& pending,
                                 const WriterEnvironment& env);
void sweep_stale_share_nodes(db::Connection& connection, std::string_view share_id,
                             std::string_view cutoff, const mutations::PendingSet& pending,
                             const WriterEnvironment& env);

void update_sync_activity(const NodeContainer& container, db::Connection& connection,
                          std::string_view container_id, std::string_view stamp);
void update_workspace_sync_activity(db::Connection& connection, std::string_view workspace_id,
                                    std::string_view stamp);
void update_share_sync_activity(db::Connection& connection, std::string_view share_id,
                                std::string_view stamp);

}  // namespace kestro::sync
