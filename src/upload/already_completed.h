// Whether the service already holds what a job uploads, once it refused the job's completion
// as an unknown session (code 10507): the application ended after the service completed the
// session but before the job stored that, so the completion was sent again at the next start.
// The service then lists the job's file (a new file by its name in the target folder, a
// replaced file by its identifier) with the job's SHA-256.
//
// False for every other refusal, for a job without a hash, and when the listing cannot be
// read (logged); the caller then handles the refusal as before. Threads: the processor's task.
#pragma once

#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "jobs/upload/state.h"
#include "kestro/api/storage/node.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

// The job's file as the service lists it in `folder_id` of the target's container, with the
// job's SHA-256: the file `file_id` when given, else the one named as the job names it. None
// when it is not listed; the listing's error when it cannot be read.
Result<std::optional<api::File>> find_listed_upload(const UploadProcessor& processor,
                                                    const db::UploadJobRow& job,
                                                    const UploadTarget& target,
                                                    const std::string& token,
                                                    const std::string& folder_id,
                                                    const std::optional<std::string>& file_id);

bool upload_already_completed(const UploadProcessor& processor, const db::UploadJobRow& job,
                              const std::string& token, const Error& refusal);

// Whether the service already lists the job's new file (its name in the target folder, with
// the job's SHA-256): asked when the opening of the upload is refused, since a run whose
// answer was lost (the application or the extension killed, a hand-off made again) may have
// made it. False for a replacement, a job without a hash, and when the listing cannot be read
// (logged).
bool file_already_on_service(const UploadProcessor& processor, const db::UploadJobRow& job,
                             const std::string& token, const UploadTarget& target);

}  // namespace kestro::upload
