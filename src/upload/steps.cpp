/*
 * Runs one step of an upload job per call, chosen by the state stored in its row. The usual path
 * is Pending, Hashing, CreatingSession, Uploading, Completing and Completed. Hashing and session
 * creation store what later steps read from the row (hash, size, chunk count, session id) before
 * they write the next state, so a step cut short can be run again. The row passed in is not
 * refreshed, so the next step needs one loaded anew. Step errors go to handle_upload_step_error
 * together with the state that was running.
 */
#include "upload/steps.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/log/log.h"
#include "core/log/span.h"
#include "core/time/parse.h"
#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"
#include "jobs/upload/staging.h"
#include "jobs/upload/state.h"
#include "kestro/api/error.h"
#include "kestro/api/upload/upload_calls.h"
#include "sync/lists/credits.h"
#include "upload/already_completed.h"
#include "upload/chunk.h"
#include "upload/completion.h"
#include "upload/created_file.h"
#include "upload/errors.h"
#include "upload/file_io.h"
#include "upload/shared.h"

namespace kestro::upload {
namespace {

// Counted from the row's created_at. The trace line in pending_step counts down from its own 15,
// so the two must change together.
constexpr auto kDebounce = std::chrono::seconds(15);

Result<UploadTarget> read_target(const db::UploadJobRow& job) {
  Result<UploadTarget> target = parse_upload_target(job.target_json);
  if (!target) return fail("Failed to parse target_json: " + target.error().chain());
  return target;
}

// Time since created_at, or none when it does not read.
std::optional<std::chrono::nanoseconds> age(const UploadProcessor& processor,
                                            const db::UploadJobRow& job) {
  // With an unreadable created_at there is no age, and pending_step then goes on at once instead
  // of holding the job back for good.
  Result<time::UtcTime> created = time::parse_rfc3339(job.created_at);
  if (!created) return std::nullopt;
  return processor.app.clock().utc_now() - *created;
}

// Returning ok without a transition is how this step waits: the row stays Pending and a later
// visit makes the same tests again.
Status pending_step(const UploadProcessor& processor, const db::UploadJobRow& job) {
  KESTRO_ASSIGN_OR_RETURN(const UploadTarget target, read_target(job));
  if (has_unresolved_temp_id(target)) {
    KESTRO_LOG_DEBUG(kProcessorTarget, "Upload target has unresolved temp ID, staying in Pending",
                     log::field("job_id", job.id));
    return ok();
  }
  // A job made 4.6 s ago gives whole = 4 and 11 s remaining. A created_at ahead of the clock gives
  // a negative age, which also counts as too young.
  if (std::optional<std::chrono::nanoseconds> elapsed = age(processor, job);
      elapsed && *elapsed < kDebounce) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count();
    KESTRO_LOG_TRACE(kProcessorTarget, "Upload job still in debounce period",
                     log::field("job_id", job.id),
                     log::field("remaining_secs", static_cast<std::int64_t>(15 - whole)));
    return ok();
  }
  return transition_upload_job(processor.app, job, Hashing{});
}

Status hashing_step(const UploadProcessor& processor, const db::UploadJobRow& job) {
  const app::AppHandle& app = processor.app;
  Result<std::uint64_t> size = staged_file_size(job.temp_file_path);
  if (!size) {
    return fail(
        fmt::format("Temp file not found at {}: {}", job.temp_file_path, size.error().message()));
  }
  // A file of exactly the limit passes. The test comes before the file is opened, so an oversized
  // one is not read at all. The job is moved to Failed here and the step returns that write's
  // status, so the rejection itself does not go through the step-error handling.
  if (*size > kLargestUpload) {
    std::string message = too_large_message(*size);
    KESTRO_LOG_WARN(kProcessorTarget, "Upload rejected: file exceeds maximum size",
                    log::field("job_id", job.id), log::field("file_name", job.file_name),
                    log::field("file_size", *size));
    record_upload_transfer(processor, job, "failed", message);
    return transition_upload_job(app, job, Failed{std::move(message)});
  }
  KESTRO_ASSIGN_OR_RETURN(
      StagedFile file,
      StagedFile::open(job.temp_file_path, "Failed to open temp file for hashing"));
  KESTRO_ASSIGN_OR_RETURN(const std::string digest, file.sha256_hex(kHashReadSize));
  // Rounds up. If a chunk were 10 bytes, 20 bytes would give (20 + 9) / 10 = 2 chunks, 21 bytes
  // would give 3, and an empty file 0.
  const auto total_chunks =
      static_cast<std::int32_t>((*size + api::kUploadChunkSize - 1) / api::kUploadChunkSize);
  KESTRO_LOG_INFO(kProcessorTarget, "File hashed", log::field("job_id", job.id),
                  log::field("sha256", digest), log::field("file_size", *size),
                  log::field("total_chunks", total_chunks));
  {
    // Stored before the state changes, because creating_session_step takes the size and hash from
    // the row. The block gives the connection up before the transition asks for another.
    std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
    if (!connection) return fail("No DB connection");
    KESTRO_TRY(db::execute(**connection, db::update_upload_job_file_info(
                                             digest, static_cast<std::int64_t>(*size), total_chunks,
                                             upload_job_time(app.clock()), job.id)));
  }
  return transition_upload_job(app, job, CreatingSession{});
}

// The end of a job whose file the service holds: the local rows switch to it, the success is
// recorded and the job cleaned up.
Status finish_on_service(const UploadProcessor& processor, const db::UploadJobRow& job,
                         const std::string& token);

Status creating_session_step(const UploadProcessor& processor, const db::UploadJobRow& job) {
  const app::AppHandle& app = processor.app;
  KESTRO_ASSIGN_OR_RETURN(const std::string token, require_auth_token(app));
  KESTRO_ASSIGN_OR_RETURN(const UploadTarget target, read_target(job));
  // The job goes back instead of failing: pending_step holds it until the ID is resolved, and the
  // file is then hashed again on the way here.
  if (has_unresolved_temp_id(target)) {
    KESTRO_LOG_DEBUG(kProcessorTarget, "Upload target has unresolved temp ID, deferring to Pending",
                     log::field("job_id", job.id));
    return transition_upload_job(app, job, Pending{});
  }
  // The column is signed. Cast directly, -1 would become 18446744073709551615, so a negative size
  // is sent as 0.
  const std::uint64_t size = job.file_size < 0 ? 0 : static_cast<std::uint64_t>(job.file_size);
  const bool replaces = std::holds_alternative<ReplaceInWorkspace>(target) ||
                        std::holds_alternative<ReplaceInShare>(target);
  Result<api::CreateUploadResponse> created =
      replaces ? api::create_upload_update(app.api(), token, size, job.file_name, job.file_hash,
                                           api::kUploadHashAlgo, target_container_id(target),
                                           target_node_id(target), processor.stop)
               : api::create_upload_with_destination(
                     app.api(), token, size, job.file_name, job.file_hash, api::kUploadHashAlgo,
                     target_container_id(target), target_node_id(target), processor.stop);
  if (!created) {
    // A refusal of a new file may be the service meeting this very file, made by a run whose
    // answer was lost (a killed process, a hand-off made again): the folder is asked, and the
    // file it lists under the job's name with the job's contents is this upload, done.
    if (!replaces && api::find_kestro_api_error(created.error()) &&
        file_already_on_service(processor, job, token, target)) {
      return finish_on_service(processor, job, token);
    }
    // Refused replacements, and failures that are not an answer of the API, come here without
    // asking the folder.
    return fail(std::move(created).error());
  }
  KESTRO_LOG_INFO(kProcessorTarget, "Created API upload session", log::field("job_id", job.id),
                  log::field("upload_session_id", created->id));
  {
    // The id is written before the state: completing_step refuses a job without one, and recovery
    // asks for the chunks held only when it is there.
    std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
    if (!connection) return fail("No DB connection");
    KESTRO_TRY(set_upload_session_id(**connection, job.id, created->id, app.clock()));
  }
  // Chunk numbers start at 1, the same start next_chunk_after gives for a session that holds none.
  return transition_upload_job(app, job, Uploading{1});
}

// Cleans up a job whose completion the service accepted. A failure leaves the job in
// Completed for a later visit or the start-up purge; it is logged, never handed to the error
// handling, which could send the completion again or record a failure after the success.
Status finish_completed(const UploadProcessor& processor, const db::UploadJobRow& job) {
  Status cleaned = cleanup_upload_job(processor, job);
  if (!cleaned) {
    KESTRO_LOG_WARN(kProcessorTarget, "Failed to clean up completed upload job",
                    log::field("job_id", job.id), log::field("error", cleaned.error()));
  }
  return ok();
}

// This step can run more than once for one session, since switch_created_file may fail after the
// service has accepted the completion. A failed send is therefore an error only when
// upload_already_completed does not recognise it.
Status completing_step(const UploadProcessor& processor, const db::UploadJobRow& job) {
  const app::AppHandle& app = processor.app;
  if (!job.api_session_id) return fail("No API session ID for completion");
  KESTRO_ASSIGN_OR_RETURN(const std::string token, require_auth_token(app));
  Status sent = api::upload_complete(app.api(), token, *job.api_session_id, processor.stop);
  // A completion sent again after an interrupted run finds its session done; the file is there.
  if (!sent && !upload_already_completed(processor, job, token, sent.error())) return sent;
  return finish_on_service(processor, job, token);
}

// Reached from completing_step and, for a file found already on the service, from
// creating_session_step. Once switch_created_file has succeeded no error is returned: the
// remaining work is done as far as it can be, so that a recorded success is not followed by a
// repeat.
Status finish_on_service(const UploadProcessor& processor, const db::UploadJobRow& job,
                         const std::string& token) {
  const app::AppHandle& app = processor.app;
  // Before anything records the success: a failure here repeats the step, completion included.
  KESTRO_TRY(switch_created_file(processor, job, token));
  KESTRO_LOG_INFO(kProcessorTarget, "Upload completed successfully", log::field("job_id", job.id));
  record_upload_transfer(processor, job, "completed", std::nullopt);
  if (Result<UploadTarget> target = parse_upload_target(job.target_json)) {
    // The container is looked up while the connection is held, and the refresh runs after it is
    // released. An unreadable target, no connection or no container means no refresh, and the job
    // still completes.
    std::optional<std::string> org_id;
    if (std::optional<db::PooledConnection> connection = app.state().get_pooled_connection()) {
      org_id = load_upload_target_container(*target, **connection);
    }
    if (org_id) sync::refresh_org_credit_usage(app, *org_id);
  }
  // Written before the clean-up, so that if the clean-up fails or the process ends in between, the
  // row is found as Completed and the completion is not sent again. The clean-up is tried even
  // when this write fails.
  Status completed = transition_upload_job(app, job, Completed{});
  if (!completed) {
    KESTRO_LOG_WARN(kProcessorTarget, "Failed to mark upload job completed",
                    log::field("job_id", job.id), log::field("error", completed.error()));
  }
  return finish_completed(processor, job);
}

// Whether the visit's step reads or removes the staged copy before the job is done.
bool touches_staged_file(const UploadState& state) {
  // Retrying is left out because its visit only rewrites the state; the state it returns to is
  // checked on its own visit.
  return std::holds_alternative<Pending>(state) || std::holds_alternative<Hashing>(state) ||
         std::holds_alternative<CreatingSession>(state) ||
         std::holds_alternative<Uploading>(state) || std::holds_alternative<Completing>(state);
}

// The last branch takes every state not named before it. A new state type would compile and do
// nothing until it gets a branch here.
Status run_step(const UploadProcessor& processor, const db::UploadJobRow& job,
                const UploadState& state) {
  return std::visit(
      [&](const auto& s) -> Status {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Pending>) {
          return pending_step(processor, job);
        } else if constexpr (std::is_same_v<S, Hashing>) {
          return hashing_step(processor, job);
        } else if constexpr (std::is_same_v<S, CreatingSession>) {
          return creating_session_step(processor, job);
        } else if constexpr (std::is_same_v<S, Uploading>) {
          // The chunk to send comes from the state, not from the row's next-chunk column.
          return upload_next_chunk(processor, job, s.next_chunk_order);
        } else if constexpr (std::is_same_v<S, Completing>) {
          return completing_step(processor, job);
        } else if constexpr (std::is_same_v<S, Completed>) {
          // Only the clean-up can be outstanding in this state.
          return finish_completed(processor, job);
        } else if constexpr (std::is_same_v<S, Retrying>) {
          // No waiting time is checked here: the visit itself ends the wait, so the caller decides
          // when a retry is due. The resumed state runs on a later visit.
          if (!s.resume_from) return fail("Retrying state without a state to resume");
          return transition_upload_job(processor.app, job, clone_upload_state(*s.resume_from));
        } else {
          return ok();  // Paused and Failed: nothing
        }
      },
      state);
}

}  // namespace

// A GB is 1024 * 1024 * 1024 bytes here, so 1610612736 bytes read as "1.5 GB". The size is rounded
// to one decimal, while the integer division drops any fraction of the maximum.
std::string too_large_message(std::uint64_t size) {
  return fmt::format("File is too large to upload ({:.1f} GB, max {} GB)",
                     static_cast<double>(size) / 1073741824.0, kLargestUpload / 1073741824);
}

// An error comes back only when state_json does not parse, and the row is then untouched. A
// rejected or failed step still answers ok, its outcome having been handled here.
Status upload_job(const UploadProcessor& processor, const db::UploadJobRow& job) {
  KESTRO_ASSIGN_OR_RETURN(const UploadState state, parse_upload_state(job.state_json));
  log::Span span(log::Level::Info, kProcessorTarget, "upload_job",
                 {log::field("job_id", job.id), log::field("file", job.file_name),
                  log::field("state", upload_state_log_text(state))});
  // Tested on each such visit, as the step takes the path from the row again. It must come before
  // run_step, which may open the file.
  if (touches_staged_file(state)) {
    if (Status inside = check_staged_path(job.temp_file_path, processor.staging_folders); !inside) {
      const std::string reason = inside.error().message();
      KESTRO_LOG_WARN(kProcessorTarget, "Upload rejected: staged file outside the staging folders",
                      log::field("job_id", job.id), log::field("path", job.temp_file_path));
      record_upload_transfer(processor, job, "failed", reason);
      (void)transition_upload_job(processor.app, job, Failed{reason});  // as any failed end
      return ok();
    }
  }
  // The handler gets the state as it was before the step, even if the step had already written
  // part of its results to the row.
  if (Status step = run_step(processor, job, state); !step) {
    handle_upload_step_error(processor, job, state, step.error());
  }
  return ok();
}

}  // namespace kestro::upload
