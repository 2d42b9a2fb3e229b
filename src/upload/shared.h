// Small operations the upload pipeline shares with the mutation processor and the frontend
// commands: the access token for upload calls, the bulk pause of active jobs, the row updates
// a step makes, and the transition of a job into a new state.
//
// None of them logs a failure: the caller does. Rows are addressed by id alone and overwritten
// unconditionally; a row deleted meanwhile is not an error. `updated_at` is the clock's time
// in the offset form (state.h).
//
// Threads: any; each runs its statement on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/auth_token.h"
#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"
#include "jobs/upload/state.h"

namespace kestro::upload {

// A copy of the current sign-in's access token; "No auth token available" while signed out.
// Never makes a request. It lives with the application handle, below the pipeline and the
// mutation processor that both use it.
using app::require_auth_token;

// Marks every "active" job "paused" (state_json unchanged); answers the number of rows.
Result<std::int64_t> pause_active_uploads(db::Connection& connection, const time::Clock& clock);
// Marks every "paused" job "active" again; answers the number of rows.
Result<std::int64_t> resume_paused_uploads(db::Connection& connection, const time::Clock& clock);

// Writes `new_state` with its category on its own pooled connection; "No DB connection"
// without one. Logs DEBUG "Job state transitioned" on success.
Status transition_upload_job(const app::AppHandle& app, const db::UploadJobRow& job,
                             UploadState new_state);

Status increment_upload_retry_count(db::Connection& connection, std::int32_t job_id,
                                    const time::Clock& clock);
// Stores `session_id` (an empty text forgets the session; never NULL).
Status set_upload_session_id(db::Connection& connection, std::int32_t job_id,
                             std::string_view session_id, const time::Clock& clock);
Status advance_upload_next_chunk(db::Connection& connection, std::int32_t job_id,
                                 const time::Clock& clock);

}  // namespace kestro::upload
