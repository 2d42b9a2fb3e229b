// Queuing a change of the remote tree: one new `mutation_jobs` row in state `Pending`.
//
// `enqueue_mutation` first deletes the node's pushed jobs (a new change supersedes them) and
// inserts the job; `enqueue_delete` first cancels a still-queued folder creation of a node under
// a temporary identifier, in which case nothing needs to reach the service and nothing is
// queued.
//
// Both run on the caller's connection and open no transaction: their statements belong to the
// caller's transaction when one is open. Failures are SQLite's errors, unchanged. Log target
// "kestro_desktop_lib::mutations::enqueue". Threads: the thread that holds the connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"
#include "db/statements/mutation_jobs.h"
#include "mutations/state.h"

namespace kestro::mutations {

inline constexpr std::string_view kEnqueueLogTarget = "kestro_desktop_lib::mutations::enqueue";

// The node's jobs in status "pushed" deleted; the number of rows.
Result<std::int64_t> delete_pushed_jobs_for_node(db::Connection& connection,
                                                 std::string_view node_id);

// `job` inserted as one new row; the number of rows.
Result<std::int64_t> execute_insert_mutation_job(db::Connection& connection,
                                                 const db::MutationJobRecord& job);

// Fails only when the insert fails; a failed deletion of superseded pushed jobs is dropped.
Status enqueue_mutation(db::Connection& connection, std::string_view mutation_type,
                        std::string_view container_type, std::string_view container_id,
                        std::string_view node_type, std::string_view node_id,
                        const MutationPayload& payload,
                        const time::Clock& clock = time::system_clock());

// Queues a `Delete` of the node, unless the node is temporary and its folder creation was
// still pending or retrying: that job is deleted instead. A creation being sent stays. Fails when the cancellation query or
// the insert fails.
Status enqueue_delete(db::Connection& connection, std::string_view container_type,
                      std::string_view container_id, std::string_view node_type,
                      std::string_view node_id, const time::Clock& clock = time::system_clock());

}  // namespace kestro::mutations
