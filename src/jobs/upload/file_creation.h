// The upload job that brings a new file to the service, found from the file's temporary
// identifier ("temp_" and a UUID).
//
// A file created in the domain gets a temporary identifier and one upload job that adds it to
// its folder (`AddToWorkspace` or `AddToShare`). The job's target names the folder, not the
// file; what ties the two together is the job's staged copy, named after the identifier
// (`staged_copy_name`). Until the job leaves `Pending` nothing of it has reached the service,
// so a rename, move or deletion of the file changes or drops the job itself instead of
// queueing a change that would wait for the file's service identifier.
//
// Functions on a connection run on the caller's, inside the caller's transaction when one is
// open, and open none; failures are SQLite's errors. Threads: the thread holding the
// connection; the rest is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"
#include "jobs/upload/state.h"

namespace kestro::upload {

// The file name of a staged copy made under `base_name` (a temporary identifier for a new
// file): the name and ".tmp".
std::string staged_copy_name(std::string_view base_name);

// The temporary identifier of the new file that `job` adds to the service, or none when the
// job replaces a file's contents or its staged copy is not named after a temporary identifier.
std::optional<std::string> created_file_temp_id(const db::UploadJobRow& job);

// The jobs that add the file `temp_id` to the service, in id order (one, unless the same
// identifier was staged twice).
Result<std::vector<db::UploadJobRow>> load_file_creation_jobs(db::Connection& connection,
                                                              std::string_view temp_id);

// Gives the creation job of `temp_id` the name and folder the file now has, while the job is
// still Pending. False, with nothing changed, when there is no such job or it has left Pending
// (its upload started).
Result<bool> redirect_unsent_file_creation(db::Connection& connection, std::string_view temp_id,
                                           std::string_view file_name, const UploadTarget& target,
                                           const time::Clock& clock = time::system_clock());

// Deletes the creation job of `temp_id` while it is still Pending. The staged copies of the
// jobs deleted, for the caller to remove once its transaction has committed; empty, with
// nothing deleted, when there is no such job or it has left Pending.
Result<std::vector<std::string>> cancel_unsent_file_creation(db::Connection& connection,
                                                             std::string_view temp_id);

}  // namespace kestro::upload
