// Queuing a change of the remote tree: one new `mutation_jobs` row in state `Pending`.
//
// `enqueue_mutation` first deletes the node's pushed jobs (a new change supersedes them) and
// inserts the job; `enqueue_delete` first cancels what was never sent of a node under a
// temporary identifier: a still-queued folder creation, or the upload of a new file that has not
// left Pending (with the file's edits and queued changes). Then nothing needs to reach the
// service and nothing is queued. A new file whose upload has started gets its Delete, which
// waits for the upload and then removes the file it created; its edits waiting for its
// identifier are dropped all the same.
//
// Both run on the caller's connection and open no transaction: their statements belong to the
// caller's transaction when one is open. Failures are SQLite's errors, unchanged. Log target
// "kestro_desktop_lib::mutations::enqueue". Threads: the thread that holds the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"
#include "db/statements/mutation_jobs.h"
#include "jobs/mutations/state.h"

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

// Whether a change of the node waits or is on its way: a job naming it as its node that has
// not failed (a failed one is never sent).
Result<bool> has_queued_changes(db::Connection& connection, std::string_view node_id);

// What `enqueue_delete` did.
struct QueuedDelete {
  bool queued = false;  // a Delete job was written (else an unsent creation was cancelled)
  // The staged copies of the upload jobs it deleted, for the caller to remove once its
  // transaction has committed (a rollback brings the jobs back, and they need their copies).
  std::vector<std::string> released_staged_copies;
};

// Queues a `Delete` of the node, unless the node is temporary and its creation was never sent:
// a folder creation still pending or retrying, or a file upload still Pending; that job is
// deleted instead. A creation being sent stays. Fails when a cancellation statement or the
// insert fails.
Result<QueuedDelete> enqueue_delete(db::Connection& connection, std::string_view container_type,
                                    std::string_view container_id, std::string_view node_type,
                                    std::string_view node_id,
                                    const time::Clock& clock = time::system_clock());

}  // namespace kestro::mutations
