/*
 * Turns a staged file into a new job row in the Pending state, using the caller's connection; an
 * empty file gets no row and still counts as success.
 */
#include "upload/enqueue.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"

namespace kestro::upload {

Status enqueue_upload_job(db::Connection& connection, std::string_view file_name,
                          std::string_view temp_file_path, const UploadTarget& target,
                          const time::Clock& clock) {
  std::error_code error;
  // The overload with an error code does not throw. On failure it returns the largest uintmax_t
  // value, so the size means something only while the error is clear.
  const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(temp_file_path),
                                                         error);
  // Unreadable metadata goes on: the job fails later on its missing file.
  if (!error && size == 0) return ok();

  // Taken once, so that both time fields of the new row are equal.
  const std::string now = upload_job_time(clock);
  db::NewUploadJob job{std::string(file_name),       std::string(temp_file_path),
                       serialize_upload_target(target), serialize_upload_state(Pending{}),
                       db::UploadStatusCategory::Active, now,
                       now};
  KESTRO_TRY(db::execute(connection, db::insert_upload_job(job)));
  return ok();
}

}  // namespace kestro::upload
