/*
 * Writes changes to upload-job rows, each as a single statement stamped with the time of the given
 * clock. transition_upload_job takes its own connection from the pool; the others run on the one
 * the caller passes in. Database errors go back to the caller.
 */
#include "upload/shared.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

// The first category is the one to set and the last the one a row must have now;
// resume_paused_uploads swaps the two.
Result<std::int64_t> pause_active_uploads(db::Connection& connection, const time::Clock& clock) {
  return db::execute(connection, db::update_upload_jobs_status_category(
                                     db::UploadStatusCategory::Paused, upload_job_time(clock),
                                     db::UploadStatusCategory::Active));
}

Result<std::int64_t> resume_paused_uploads(db::Connection& connection, const time::Clock& clock) {
  return db::execute(connection, db::update_upload_jobs_status_category(
                                     db::UploadStatusCategory::Active, upload_job_time(clock),
                                     db::UploadStatusCategory::Paused));
}

// Only the id of `job` is used. The caller's copy is not updated and still shows the old state
// afterwards.
Status transition_upload_job(const app::AppHandle& app, const db::UploadJobRow& job,
                             UploadState new_state) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return fail("No DB connection");
  const std::string state_json = serialize_upload_state(new_state);
  // State and category go out in one statement, so a row cannot be left with the new state under
  // the old category.
  KESTRO_TRY(db::execute(**connection,
                         db::update_upload_job_state(state_json, upload_status_category(new_state),
                                                     upload_job_time(app.clock()), job.id)));
  KESTRO_LOG_DEBUG(kProcessorTarget, "Job state transitioned", log::field("job_id", job.id),
                   log::field("new_state", state_json));
  return ok();
}

Status increment_upload_retry_count(db::Connection& connection, std::int32_t job_id,
                                    const time::Clock& clock) {
  KESTRO_TRY(db::execute(connection,
                         db::increment_upload_job_retry_count(upload_job_time(clock), job_id)));
  return ok();
}

Status set_upload_session_id(db::Connection& connection, std::int32_t job_id,
                             std::string_view session_id, const time::Clock& clock) {
  KESTRO_TRY(db::execute(connection, db::update_upload_job_session_id(
                                         std::string(session_id), upload_job_time(clock), job_id)));
  return ok();
}

// No number is passed, so the row counts on from its stored value and a second call moves it
// again. Recovery sets an absolute number instead.
Status advance_upload_next_chunk(db::Connection& connection, std::int32_t job_id,
                                 const time::Clock& clock) {
  KESTRO_TRY(
      db::execute(connection, db::advance_upload_job_next_chunk(upload_job_time(clock), job_id)));
  return ok();
}

}  // namespace kestro::upload
