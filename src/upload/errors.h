// What becomes of a job whose step failed: `handle_upload_step_error` decides from the error
// (its service error record, if any, and its text: every message of the chain joined by ": ",
// tested for case-sensitive substrings) and closes the visit:
//
//   billing code 1688/1695/1696       Failed, the container's billing error recorded
//   auth code 10008/10011             token refreshed (job unchanged), or Failed when expired
//   a network text                    Paused {the visit's state}, the service marked unreachable
//   code 164299 or HTTP 4xx           Failed ("Non-retryable: ...") except 401, 402 and 429
//   "already exists" / "duplicate" /  renamed "name (n).ext" and back to CreatingSession, at
//   "conflict"                        most 10 times
//   code 10507 or a session text      a new session (CreatingSession) within the retry budget
//   "Temp file not found"             Failed ("Temp file missing")
//   anything else                     Retrying {the visit's state} within the retry budget
//
// Every failed end records a "failed" transfer (except an expired sign-in). Every database
// write here is best effort; the classification itself never fails.
//
// Threads: the processor's task; blocks for a token refresh.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"
#include "jobs/upload/state.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

void handle_upload_step_error(const UploadProcessor& processor, const db::UploadJobRow& job,
                              const UploadState& state, const Error& error);

// "session expired", "session not found", "invalid session", or both "session" and "not valid".
bool is_session_error(std::string_view text);

// Sets the new name and number and forgets the session.
Status apply_conflict_rename(db::Connection& connection, std::int32_t job_id,
                             std::string_view new_name, std::int32_t n, const time::Clock& clock);

}  // namespace kestro::upload
