/*
 * Brings the upload rows left by an earlier run back to a state from which normal processing can
 * go on. Completed rows are purged and the incomplete ones loaded over one pooled connection,
 * which is given up before the jobs are handled one by one. For each job the staged file is
 * checked first; then the stored state decides whether the row stays, is unwrapped, or moves
 * according to the chunks the service reports. Changes go to the database only, so a job row in
 * memory keeps the values it was loaded with.
 */
#include "upload/recovery.h"

#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"
#include "jobs/upload/staging.h"
#include "jobs/upload/state.h"
#include "kestro/api/upload/upload_calls.h"
#include "upload/file_io.h"
#include "upload/shared.h"

namespace kestro::upload {
namespace {

// The caller must have checked that the job has a session id: it is dereferenced here without a
// test.
Status recover_uploading(const UploadProcessor& processor, const db::UploadJobRow& job) {
  const app::AppHandle& app = processor.app;
  Result<std::string> token = require_auth_token(app);
  if (!token) {
    KESTRO_LOG_DEBUG(kProcessorTarget, "No auth token during recovery, deferring",
                     log::field("job_id", job.id));
    // Ok without a transition leaves the row in Uploading, with the chunk number its state already
    // holds.
    return ok();
  }
  Result<api::UploadStatusResponse> status =
      api::upload_status(app.api(), *token, *job.api_session_id, processor.stop);
  // Any failed question ends the old session for this job, not just an unknown session.
  // creating_session_step then makes a new one and starts again at chunk 1.
  if (!status) {
    KESTRO_LOG_WARN(kProcessorTarget, "Failed to check upload status, resetting to CreatingSession",
                    log::field("job_id", job.id), log::field("error", status.error()));
    return transition_upload_job(app, job, CreatingSession{});
  }
  const std::int32_t next = next_chunk_after(status->session.chunks);
  // Chunks count from 1. With total_chunks 3, keys "1" and "2" give next 3, which is still to be
  // sent; keys up to "3" give 4, so nothing is left to send.
  if (next > job.total_chunks) {
    KESTRO_LOG_INFO(kProcessorTarget, "All chunks already on server, moving to Completing",
                    log::field("job_id", job.id));
    return transition_upload_job(app, job, Completing{});
  }
  KESTRO_LOG_INFO(kProcessorTarget, "Resuming upload from chunk", log::field("job_id", job.id),
                  log::field("next_chunk", next));
  // The row's next-chunk column is set to the same number as the state written below. The
  // connection goes out of scope with this block, before transition_upload_job asks for its own.
  if (std::optional<db::PooledConnection> connection = app.state().get_pooled_connection()) {
    KESTRO_TRY(db::execute(**connection, db::update_upload_job_next_chunk(
                                             next, upload_job_time(app.clock()), job.id)));
  }
  return transition_upload_job(app, job, Uploading{next});
}

}  // namespace

std::optional<std::int32_t> read_chunk_key(std::string_view key) {
  // std::from_chars takes a leading "-" but no "+", so the plus is removed by hand. Without the
  // second test "+-5" would then read as -5.
  if (key.starts_with('+')) {
    key.remove_prefix(1);
    if (key.starts_with('-')) return std::nullopt;
  }
  if (key.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // A number past the 32-bit range, such as "2147483648", sets ec. For "12a" parsing succeeds with
  // 12 but stops before the "a", so the end is compared too.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// The order of the checks matters. The path is judged before the file is looked at, and both come
// before the state is parsed, so a job without its file ends Failed even when its state does not
// read.
Status recover_job(const UploadProcessor& processor, const db::UploadJobRow& job) {
  const app::AppHandle& app = processor.app;
  if (Status inside = check_staged_path(job.temp_file_path, processor.staging_folders); !inside) {
    KESTRO_LOG_WARN(kProcessorTarget,
                    "Staged file outside the staging folders on recovery, marking failed",
                    log::field("job_id", job.id), log::field("path", job.temp_file_path));
    return transition_upload_job(app, job, Failed{inside.error().message()});
  }
  if (!staged_file_size(job.temp_file_path)) {
    KESTRO_LOG_WARN(kProcessorTarget, "Temp file missing on recovery, marking failed",
                    log::field("job_id", job.id), log::field("path", job.temp_file_path));
    return transition_upload_job(app, job, Failed{"Temp file missing after restart"});
  }
  KESTRO_ASSIGN_OR_RETURN(const UploadState state, parse_upload_state(job.state_json));
  const bool paused_row = job.status_category == db::to_text(db::UploadStatusCategory::Paused);
  // The same state is written again only for its category, which transition_upload_job derives
  // from the state. This comes before the branches below because several of them return without
  // writing the row.
  if (paused_row && !std::holds_alternative<Paused>(state)) {
    // Paused in bulk by the previous run; this run starts with the service taken as reachable.
    KESTRO_TRY(transition_upload_job(app, job, clone_upload_state(state)));
  }
  if (std::holds_alternative<Hashing>(state)) {
    KESTRO_LOG_DEBUG(kProcessorTarget, "Hashing state on recovery, will re-hash",
                     log::field("job_id", job.id));
    return ok();
  }
  if (std::holds_alternative<CreatingSession>(state)) {
    KESTRO_LOG_DEBUG(kProcessorTarget, "CreatingSession state on recovery, will retry",
                     log::field("job_id", job.id));
    return ok();
  }
  // An Uploading job without a session id has nothing to ask the service about; it falls through
  // to the end and keeps its state.
  if (std::holds_alternative<Uploading>(state) && job.api_session_id) {
    return recover_uploading(processor, job);
  }
  // Borrowed from `state`, which owns the nested state and outlives this pointer.
  const std::unique_ptr<UploadState>* resume_from = nullptr;
  const char* message = nullptr;
  if (const auto* retrying = std::get_if<Retrying>(&state)) {
    resume_from = &retrying->resume_from;
    message = "Resuming retrying job";
  } else if (const auto* paused = std::get_if<Paused>(&state)) {
    resume_from = &paused->resume_from;
    message = "Unpausing job on recovery";
  }
  // A Retrying or Paused state with nothing inside is left as it is. Otherwise one layer is taken
  // off, and a job that returns to Uploading this way keeps its stored chunk number without asking
  // the service.
  if (resume_from != nullptr && *resume_from) {
    KESTRO_LOG_INFO(kProcessorTarget, message, log::field("job_id", job.id),
                    log::field("resumed_state", upload_state_log_text(**resume_from)));
    return transition_upload_job(app, job, clone_upload_state(**resume_from));
  }
  KESTRO_LOG_DEBUG(kProcessorTarget, "No special recovery needed", log::field("job_id", job.id),
                   log::field("state", upload_state_log_text(state)));
  return ok();
}

void recover_incomplete_jobs(const UploadProcessor& processor) {
  KESTRO_LOG_INFO(kProcessorTarget,
                  "UploadProcessor: recovering incomplete jobs from previous run");
  // Filled inside the inner block so that the connection is gone before the loop: recover_job
  // takes connections of its own and may wait on the network.
  std::vector<db::UploadJobRow> jobs;
  {
    std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
    if (!connection) {
      KESTRO_LOG_WARN(kProcessorTarget, "No DB connection for startup recovery");
      return;
    }
    Result<std::int64_t> purged = db::execute(
        **connection, db::delete_upload_jobs_in_status(db::UploadStatusCategory::Completed));
    // A failed purge does not end the recovery, since loading the incomplete jobs does not depend
    // on it.
    if (!purged) {
      KESTRO_LOG_ERROR(kProcessorTarget, "Failed to purge completed jobs",
                       log::field("error", purged.error()));
    } else if (*purged > 0) {
      KESTRO_LOG_INFO(kProcessorTarget, "Purged completed jobs from previous run",
                      log::field("count", static_cast<std::uint64_t>(*purged)));
    }
    Result<std::vector<db::UploadJobRow>> loaded = db::load_all_records(
        **connection, db::select_incomplete_upload_jobs(), db::decode_upload_job_row);
    if (!loaded) {
      KESTRO_LOG_ERROR(kProcessorTarget, "Failed to load incomplete jobs for recovery",
                       log::field("error", loaded.error()));
      return;
    }
    jobs = std::move(*loaded);
  }
  for (const db::UploadJobRow& job : jobs) {
    if (Status recovered = recover_job(processor, job); !recovered) {
      KESTRO_LOG_ERROR(kProcessorTarget, "Failed to recover job", log::field("job_id", job.id),
                       log::field("error", recovered.error()));
    }
  }
}

}  // namespace kestro::upload
