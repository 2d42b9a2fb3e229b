// The extension's hand-off of folder creations, renames, moves and transfers to the main
// application's mutation processor: each change becomes (or is folded into) one row of
// `mutation_jobs` in state Pending. Deletions go through `mutations::enqueue_delete`.
//
// `enqueue_or_merge_mutation` folds a rename or move into the node's newest job that is still
// Pending and "active" (highest id), when that job is a creation, rename, move or
// rename-and-move: a queued creation absorbs the new name and parent and stays a creation;
// otherwise the job keeps the oldest name and parent and takes the newest. The merge rewrites
// mutation_type, payload_json and updated_at only while the job is still Pending; a job the
// processor started meanwhile is left alone and the change becomes a new job. A queued
// payload that does not parse is left unchanged and the change becomes a new job.
//
// `enqueue_transfer` replaces the node's queued jobs ("active", "retrying", "paused", and its
// pushed ones) by one transfer job, which carries the node's name and the folder it leaves (a
// transfer sent again after an unknown outcome finds the node in the destination by its name,
// once its source no longer lists it); failed jobs stay.
//
// Every operation runs on the caller's connection, inside the caller's transaction when there
// is one, and opens none. Failures: SQLite's errors of the lookup, the merge update and the
// insert; the deletions of superseded jobs are best effort and their errors are dropped.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/state.h"

namespace kestro::extension {

Status enqueue_mkdir(db::Connection& connection, std::string_view container_type,
                     std::string_view container_id, std::string_view parent_id,
                     std::string_view name, std::string_view temp_id,
                     const time::Clock& clock = time::system_clock());

Status enqueue_rename(db::Connection& connection, std::string_view container_type,
                      std::string_view container_id, std::string_view node_type,
                      std::string_view node_id, std::string_view old_name,
                      std::string_view new_name, const time::Clock& clock = time::system_clock());

Status enqueue_move(db::Connection& connection, std::string_view container_type,
                    std::string_view container_id, std::string_view node_type,
                    std::string_view node_id, std::string_view old_parent_id,
                    std::string_view new_parent_id,
                    const time::Clock& clock = time::system_clock());

Status enqueue_rename_and_move(db::Connection& connection, std::string_view container_type,
                               std::string_view container_id, std::string_view node_type,
                               std::string_view node_id, std::string_view old_name,
                               std::string_view new_name, std::string_view old_parent_id,
                               std::string_view new_parent_id,
                               const time::Clock& clock = time::system_clock());

Status enqueue_or_merge_mutation(db::Connection& connection, std::string_view mutation_type,
                                 std::string_view container_type, std::string_view container_id,
                                 std::string_view node_type, std::string_view node_id,
                                 const mutations::MutationPayload& payload,
                                 const time::Clock& clock = time::system_clock());

Status enqueue_transfer(db::Connection& connection, std::string_view container_type,
                        std::string_view container_id, std::string_view node_type,
                        std::string_view node_id, std::string_view node_name,
                        std::string_view source_parent_id, std::string_view dest_container_type,
                        std::string_view dest_container_id, std::string_view dest_parent_id,
                        const time::Clock& clock = time::system_clock());

// The merged payload of a queued job `queued` and a new change `change`, or none when the two
// do not merge (a queued delete or transfer, or a change other than a rename or move).
std::optional<mutations::MutationPayload> merge_mutation_payloads(
    const mutations::MutationPayload& queued, const mutations::MutationPayload& change);

}  // namespace kestro::extension
