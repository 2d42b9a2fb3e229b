// Whether the service already shows what a mutation job asks of it.
//
// A job can reach the service and still not store its outcome: the application ended while
// the call was in flight, or the connection broke after the request was sent. Sending it again
// then meets its own effect, which a service reports in ways of its own (a name conflict, a
// missing node, or nothing at all when it allows two folders of one name). So the recovery never
// reads meaning into an error code: it lists the folder where the job puts the node.
//   - `Mkdir`: a folder of the job's name in its parent is the job's folder (adopted).
//   - `Rename`: the node listed in its local row's parent under the new name.
//   - `Move`: the node listed in the new parent; `RenameAndMove` there under the new name
//     (listed there under another name, only the rename is left).
//   - `Transfer`: the node listed in the destination parent of the destination container, by
//     its id or, since the service may give a transferred node a new id, by the name the job
//     carries and the node's kind. A name says nothing of a refusal of the job's only send
//     (the destination may hold a node of that name of its own: that is why it refused), so
//     it counts only after a send without a known outcome (`after_unknown_send`), and only
//     when the folder the node left (when the job names it) no longer lists it by its id.
//   - `Delete`: no folder to list (the local rows are gone), so no verdict here; the sync's
//     listing of the container confirms a pushed deletion.
// Threads: the processor's task; blocks on the listing.
#pragma once

#include <optional>
#include <string>

#include "db/records/job_rows.h"
#include "jobs/mutations/state.h"
#include "kestro/api/storage/node_operations.h"
#include "mutations/processor.h"

namespace kestro::mutations {

enum class AppliedVerdict {
  NotApplied,  // the listing does not show the change
  Applied,     // the listing shows the whole change
  RenameLeft,  // `RenameAndMove`: moved already, the rename still to send
  Unknown,     // nothing to list, or the listing could not be read (logged)
};

struct AppliedCheck {
  AppliedVerdict verdict = AppliedVerdict::Unknown;
  std::optional<api::CreatedFolder> folder;  // `Mkdir` applied: the folder to adopt
};

AppliedCheck check_change_on_service(const MutationProcessor& processor,
                                     const db::MutationJobRow& job, const MutationPayload& payload,
                                     const std::string& token, bool after_unknown_send);

}  // namespace kestro::mutations
