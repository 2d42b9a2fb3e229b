// `enqueue_upload_job`: one local file that has to go to the service becomes one row of
// `upload_jobs` in state Pending ("active"), which the upload processor finds at its next
// poll. The File Provider extension calls it inside its own immediate transaction together
// with the item's row, so a rollback leaves neither behind.
//
// An empty staged file is queued like any other (it uploads with no chunk); a missing one is
// queued all the same (its job fails later when the file cannot be found). Nothing is logged
// here.
//
// Threads: the thread that holds the connection. Failure: the database error unchanged.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"
#include "jobs/upload/state.h"

namespace kestro::upload {

Status enqueue_upload_job(db::Connection& connection, std::string_view file_name,
                          std::string_view temp_file_path, const UploadTarget& target,
                          const time::Clock& clock = time::system_clock());

}  // namespace kestro::upload
