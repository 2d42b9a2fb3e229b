// Carrying out one mutation job against the service's API and recording its outcome.
//
// `process_mutation_job` reads the job's payload, claims the job by storing `Executing` (only
// while the row still holds the node and payload the batch loaded: a job deleted, merged or
// rewritten since is left for the next pass instead of being sent from a stale copy), and then
// runs the payload's step:
//   - `Mkdir`: `create_folder`, then the switch of the temporary id everywhere in the database
//     (`finalize_mkdir_in_db`, one transaction); only after it committed: the upload processor
//     is woken, "wsf:"/"shf:" + the temporary id is appended to "resolved_temps" and the File
//     Provider is signalled;
//   - `Rename`: `storage_update`, or `note_update` for a workspace note (share notes cannot be
//     renamed); `Move`: `storage_move`; `RenameAndMove`: the move, then the rename;
//   - `Delete`: `storage_delete`; `Transfer`: `storage_transfer`, then the File Provider signal.
// A job that names a node the service does not know yet waits for it without a call
// (dependencies.h): it goes back to `Pending`, fails when nothing can create that node any more
// (a deletion of such a node is removed instead). When the job was sent before without a known
// outcome (unconfirmed_sends.h), and whenever the service refuses it, the
// folder where the job puts the node is listed first (already_applied.h): a change the service
// already shows is done, a folder it already has is adopted; only what the listing does not
// explain goes through the error classes.
// On success renames write a "rename" row of `transfer_history` and emit
// "transfer-history-changed"; every variant ends `Pushed`, where it waits for a sync pass to
// confirm it (pending_set.h). A failed step is classified by `handle_mutation_step_error`
// (error_handling.h), which stores the next state.
//
// Log target "kestro_desktop_lib::mutations::processor". Threads: the processor's task; the
// call blocks on the API. Failure: an unreadable payload (the job is left as it was), or a
// failure to store `Executing`, the deferral's outcome or `Pushed`; every step failure is
// handled here and answered as success.
#pragma once

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "mutations/processor.h"

namespace kestro::mutations {

// Whether the job took one of the pass's places: only a job sent to the service does.
enum class JobRun { Sent, NotSent };

Result<JobRun> process_mutation_job(const MutationProcessor& processor,
                                    const db::MutationJobRow& job);

}  // namespace kestro::mutations
