// What a queued mutation job waits for before it can be sent: nodes it names that the service
// does not know yet (temporary identifiers, "temp_" + a UUID).
//
// A folder creation needs its parent; every other job needs its own node, and a move or
// transfer its destination folder. Such a job waits while something can still bring that node
// to the service: a folder creation of it that has not failed, an upload job of it that has not
// ended (a new file's own upload included), or its local row (the sync may still take a listed
// node of the same name for it). When its folder creation failed the job fails with it; when a
// new file's upload failed, or nothing is left that could create the node, a deletion of that
// node has nothing to do and any other job fails with a text saying why.
//
// Threads: any; reads through the caller's connection. A query that fails is answered as an
// error, and the caller keeps the job waiting.
#pragma once

#include <string>
#include <vector>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/state.h"

namespace kestro::mutations {

// The temporary identifiers the job needs created first, in the order named above.
std::vector<std::string> temporary_dependencies(const db::MutationJobRow& job,
                                                const MutationPayload& payload);

enum class DependencyVerdict {
  Ready,        // nothing to wait for: send the job
  Wait,         // a creation, an upload or the node's row may still bring `temp_id`
  NothingToDo,  // a deletion of a node that will never exist: the job can go
  Fail,         // the job can never be sent; `reason` says why
};

struct DependencyCheck {
  DependencyVerdict verdict = DependencyVerdict::Ready;
  std::string temp_id;  // the identifier the verdict is about (empty when Ready)
  std::string reason;   // for Fail
};

Result<DependencyCheck> check_temporary_dependencies(db::Connection& connection,
                                                     const db::MutationJobRow& job,
                                                     const MutationPayload& payload);

}  // namespace kestro::mutations
