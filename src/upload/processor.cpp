#include "upload/processor.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/log/log.h"
#include "core/time/parse.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"
#include "jobs/upload/state.h"
#include "upload/recovered_files.h"
#include "upload/recovery.h"
#include "upload/shared.h"
#include "upload/staging_sweep.h"
#include "upload/steps.h"

namespace kestro::upload {
namespace {

// Rows read per selection while a pass looks for jobs it may step.
constexpr std::int64_t kSelectionPage = 64;

bool container_blocked(const UploadProcessor& processor, const db::UploadJobRow& job) {
  Result<UploadTarget> target = parse_upload_target(job.target_json);
  if (!target) return false;  // no gate; the step reports the target
  return processor.app.state().container_state().is_container_upload_blocked(
      targets_workspace(*target) ? state::ContainerKind::Workspace : state::ContainerKind::Share,
      target_container_id(*target));
}

// Whether a retrying job still waits; logs the remaining time.
bool in_backoff(const UploadProcessor& processor, const db::UploadJobRow& job,
                const Retrying& retrying) {
  Result<time::UtcTime> updated = time::parse_rfc3339(job.updated_at);
  if (!updated) return false;
  const std::chrono::nanoseconds elapsed = processor.app.clock().utc_now() - *updated;
  const std::chrono::seconds backoff(retry_backoff_seconds(retrying.retry_count));
  if (elapsed >= backoff) return false;
  KESTRO_LOG_TRACE(
      kProcessorTarget, "Job still in backoff", log::field("job_id", job.id),
      log::field("remaining_secs",
                 static_cast<std::int64_t>(
                     backoff.count() -
                     std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())));
  return true;
}

// The file a job writes: the replaced file, or the new file's name in its folder. Empty when
// the target cannot be read (the step reports it).
std::string written_file(const db::UploadJobRow& job) {
  Result<UploadTarget> target = parse_upload_target(job.target_json);
  if (!target) return {};
  return std::visit(
      [&](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        const std::string container = fmt::format("{}:{}", targets_workspace(*target) ? "w" : "s",
                                                  target_container_id(*target));
        if constexpr (std::is_same_v<T, ReplaceInWorkspace> || std::is_same_v<T, ReplaceInShare>)
          return fmt::format("{}/file:{}", container, t.file_id);
        else
          return fmt::format("{}/{}/{}", container, t.parent_folder_id, job.file_name);
      },
      *target);
}

enum class Handled { PassedOver, TookPlace };

Handled handle_row(const UploadProcessor& processor, const db::UploadJobRow& job) {
  if (container_blocked(processor, job)) {
    KESTRO_LOG_INFO(kProcessorTarget, "Skipping upload \u2014 container state blocked",
                    log::field("job_id", job.id), log::field("file", job.file_name));
    return Handled::PassedOver;
  }
  Result<UploadState> state = parse_upload_state(job.state_json);
  if (!state) {
    // A damaged row, or one a newer version wrote: no step can read it, so it takes no place
    // (it would hold one on every pass for good) and ends failed, saying what it could not read.
    const std::string reason =
        fmt::format("Unreadable upload state {}: {}", job.state_json, state.error().message());
    KESTRO_LOG_ERROR(kProcessorTarget, "Failing upload job whose state cannot be read",
                     log::field("job_id", job.id), log::field("error", reason));
    if (Status failed = transition_upload_job(processor.app, job, Failed{reason}); !failed) {
      KESTRO_LOG_ERROR(kProcessorTarget, "Error processing upload job",
                       log::field("job_id", job.id), log::field("error", failed.error()));
    }
    return Handled::PassedOver;
  }
  if (const auto* retrying = std::get_if<Retrying>(&*state)) {
    if (in_backoff(processor, job, *retrying)) return Handled::PassedOver;
  } else if (const auto* paused = std::get_if<Paused>(&*state)) {
    Status restored =
        paused->resume_from
            ? transition_upload_job(processor.app, job, clone_upload_state(*paused->resume_from))
            : Status(fail("Paused state without a state to resume"));
    if (!restored) {
      KESTRO_LOG_ERROR(kProcessorTarget, "Error processing upload job",
                       log::field("job_id", job.id), log::field("error", restored.error()));
    }
    return Handled::TookPlace;
  }
  if (Status stepped = upload_job(processor, job); !stepped) {
    KESTRO_LOG_ERROR(kProcessorTarget, "Error processing upload job", log::field("job_id", job.id),
                     log::field("error", stepped.error()));
  }
  return Handled::TookPlace;
}

void pause_on_disconnect(const UploadProcessor& processor) {
  std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
  if (!connection) return;
  Result<std::int64_t> paused = pause_active_uploads(**connection, processor.app.clock());
  if (!paused) {
    KESTRO_LOG_ERROR(kProcessorTarget, "Failed to pause active uploads",
                     log::field("error", paused.error()));
  } else if (*paused > 0) {
    KESTRO_LOG_INFO(kProcessorTarget, "Paused active uploads due to connectivity loss",
                    log::field("count", static_cast<std::uint64_t>(*paused)));
  }
}

void resume_on_reconnect(const UploadProcessor& processor) {
  std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
  if (!connection) return;
  Result<std::int64_t> resumed = resume_paused_uploads(**connection, processor.app.clock());
  if (!resumed) {
    KESTRO_LOG_ERROR(kProcessorTarget, "Failed to resume paused uploads",
                     log::field("error", resumed.error()));
  } else if (*resumed > 0) {
    KESTRO_LOG_INFO(kProcessorTarget, "Resumed paused uploads after connectivity restored",
                    log::field("count", static_cast<std::uint64_t>(*resumed)));
  }
}

}  // namespace

std::int64_t retry_backoff_seconds(std::int32_t retry_count) {
  if (retry_count <= 0) return 5;
  if (retry_count >= 6) return 300;
  return std::min<std::int64_t>(std::int64_t{5} << retry_count, 300);
}

// The user whose database the batch reads: none while nobody is signed in.
std::optional<std::string> signed_in_user(const UploadProcessor& processor) {
  std::optional<authorization::StoredAuth> auth = processor.app.state().get_current_auth();
  if (!auth) return std::nullopt;
  return std::move(auth->user_id);
}

void process_batch(const UploadProcessor& processor) {
  std::size_t places = 0;
  std::int32_t from_id = 0;
  // A job read from one user's database is never sent under another's token: once the sign-in
  // changes, the rest of the page is left (the next batch reads the new user's own jobs).
  const std::optional<std::string> batch_user = signed_in_user(processor);
  // One job per file and pass, the oldest: a later save of a file waits until the earlier one
  // is done or failed, even while that one waits out a retry, so that the last save lands last.
  std::unordered_set<std::string> files_taken;
  while (places < processor.batch_size && !processor.stop.is_cancelled()) {
    std::vector<db::UploadJobRow> page;
    {
      std::optional<db::PooledConnection> connection =
          processor.app.state().get_pooled_connection();
      if (!connection) {
        KESTRO_LOG_WARN(kProcessorTarget, "UploadProcessor: no DB connection");
        return;
      }
      Result<std::vector<db::UploadJobRow>> loaded = db::load_all_records(
          **connection, db::select_processable_upload_jobs_from(from_id, kSelectionPage),
          db::decode_upload_job_row);
      if (!loaded) {
        KESTRO_LOG_ERROR(kProcessorTarget, "Failed to load processable jobs",
                         log::field("error", loaded.error()));
        return;
      }
      page = std::move(*loaded);
    }  // the connection goes back before any job is handled
    for (const db::UploadJobRow& job : page) {
      if (places >= processor.batch_size || processor.stop.is_cancelled()) return;
      if (signed_in_user(processor) != batch_user) {
        KESTRO_LOG_INFO(kProcessorTarget, "Sign-in changed, the batch's jobs are left for later",
                        log::field("job_id", job.id));
        return;
      }
      if (std::string file = written_file(job); !file.empty()) {
        if (!files_taken.insert(std::move(file)).second) {
          KESTRO_LOG_TRACE(kProcessorTarget, "Job waits for an earlier upload of its file",
                           log::field("job_id", job.id));
          continue;
        }
      }
      if (handle_row(processor, job) == Handled::TookPlace) ++places;
    }
    if (static_cast<std::int64_t>(page.size()) < kSelectionPage || page.back().id == INT32_MAX) {
      return;
    }
    from_id = page.back().id + 1;
  }
}

void run(const UploadProcessor& processor) {
  const app::AppHandle& app = processor.app;
  const time::Clock& clock = app.clock();
  KESTRO_LOG_INFO(kProcessorTarget, "UploadProcessor starting");
  while (!app.state().get_pooled_connection()) {
    KESTRO_LOG_DEBUG(kProcessorTarget, "UploadProcessor waiting for DB pool...");
    if (clock.sleep_for(kDatabaseWaitStep, processor.stop) == time::SleepResult::Cancelled) return;
  }
  recover_incomplete_jobs(processor);
  sweep_unnamed_staged_files(processor);
  bool was_offline = false;
  while (true) {
    const runtime::WaitResult woken =
        clock.wait_for(*processor.notify, kPollInterval, processor.stop);
    if (woken == runtime::WaitResult::Cancelled) return;
    if (woken == runtime::WaitResult::Notified) {
      KESTRO_LOG_DEBUG(kProcessorTarget, "UploadProcessor woken by notify");
    } else {
      KESTRO_LOG_TRACE(kProcessorTarget, "UploadProcessor poll interval");
    }
    if (!processor.online->load()) {
      pause_on_disconnect(processor);
      was_offline = true;
      continue;
    }
    // Both marks are cleared whether or not the resume could run.
    const bool step_paused = processor.resume_needed->exchange(false);
    if (was_offline || step_paused) {
      resume_on_reconnect(processor);
      was_offline = false;
    }
    process_batch(processor);
  }
}

void run_upload_processor(const app::AppHandle& app, app::UploadProcessorStart start) {
  UploadProcessor processor{app};
  if (start.upload_notify) processor.notify = std::move(start.upload_notify);
  if (start.online) processor.online = std::move(start.online);
  processor.batch_size = start.batch_size;
  processor.stop = std::move(start.stop);
  processor.staging_folders = default_staging_folders(app);
  processor.recovered_folder = default_recovered_folder().value_or(std::filesystem::path());
  run(processor);
}

}  // namespace kestro::upload
