/*
 * Turns a file name, a staged path and a target into one upload job row, serializing the target
 * and the initial Pending state to their JSON texts before the insert.
 */
#include "jobs/upload/enqueue.h"

#include <string>

#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"

namespace kestro::upload {

Status enqueue_upload_job(db::Connection& connection, std::string_view file_name,
                          std::string_view temp_file_path, const UploadTarget& target,
                          const time::Clock& clock) {
  // Read once, so that both time fields of the new row hold the same text.
  const std::string now = upload_job_time(clock);
  db::NewUploadJob job{std::string(file_name),
                       std::string(temp_file_path),
                       serialize_upload_target(target),
                       serialize_upload_state(Pending{}),
                       db::UploadStatusCategory::Active,
                       now,
                       now};
  KESTRO_TRY(db::execute(connection, db::insert_upload_job(job)));
  return ok();
}

}  // namespace kestro::upload
