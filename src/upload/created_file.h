// After the service completed the upload of a new file: when the sync cannot take the listed
// file for the file's temporary row (the row was renamed, moved or deleted while the upload
// was under way, the upload was renamed for a conflict, or changes of the file wait for its
// identifier), the target folder's listing gives the file's identifier and the database is
// switched to it now (jobs/mutations/uploaded_file.h). The extension is then told: the temporary
// item is resolved (or a sync's row of a file deleted meanwhile is gone), and the File
// Provider is signalled.
//
// Fails when the listing cannot be read or does not show the file, or when the switch fails;
// the completion step then fails and is repeated (the repeated completion is recognised as
// done), so the switch is never skipped. Threads: the processor's task; blocks on the listing.
#pragma once

#include <string>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

Status switch_created_file(const UploadProcessor& processor, const db::UploadJobRow& job,
                           const std::string& token);

}  // namespace kestro::upload
