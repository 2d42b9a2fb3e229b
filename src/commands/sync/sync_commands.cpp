/*
 * Reports the sync status and carries out the manual controls: start, pause, resume and cancel.
 * The status is worked out afresh on each request from flags in the application state and from the
 * stored upload jobs, whose state is parsed and reduced to a progress label. The controls change
 * those same flags and rows, and pause, resume and cancel then emit an event so that the frontend
 * asks again. A manual start must own the syncing flag before its task is spawned, and gives it
 * back if the start fails.
 */
#include "commands/sync/sync_commands.h"

#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/log/log.h"
#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/records/projections.h"
#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"
#include "jobs/upload/staging.h"
#include "timers/timers.h"
#include "upload/processor_handle.h"
#include "upload/shared.h"

namespace kestro::commands {
namespace {

// Visitor with one overload per upload state. `std::visit` needs all of them, so a state added to
// the variant without an overload here stops the build instead of going unlabelled.
struct LabelOf {
  std::optional<ProgressLabel> operator()(const upload::Pending&) const {
    return ProgressLabel::kProcessing;
  }
  std::optional<ProgressLabel> operator()(const upload::Hashing&) const {
    return ProgressLabel::kProcessing;
  }
  std::optional<ProgressLabel> operator()(const upload::CreatingSession&) const {
    return ProgressLabel::kProcessing;
  }
  std::optional<ProgressLabel> operator()(const upload::Uploading&) const {
    return ProgressLabel::kUploading;
  }
  // Completing still counts as uploading, so the job's chunks stay in the totals until it leaves
  // this state.
  std::optional<ProgressLabel> operator()(const upload::Completing&) const {
    return ProgressLabel::kUploading;
  }
  std::optional<ProgressLabel> operator()(const upload::Completed&) const { return std::nullopt; }
  std::optional<ProgressLabel> operator()(const upload::Failed&) const { return std::nullopt; }
  // A retry is labelled by the state it will resume from, by going back through
  // `upload_progress_label`: resuming from Uploading gives `kUploading`, from Hashing
  // `kProcessing`. With nothing to resume from there is no label.
  std::optional<ProgressLabel> operator()(const upload::Retrying& r) const {
    return r.resume_from ? upload_progress_label(*r.resume_from) : std::nullopt;
  }
  std::optional<ProgressLabel> operator()(const upload::Paused& p) const {
    return p.resume_from ? upload_progress_label(*p.resume_from) : std::nullopt;
  }
};

}  // namespace

std::optional<ProgressLabel> upload_progress_label(const upload::UploadState& state) {
  return std::visit(LabelOf{}, state);
}

// A failed query gives all zeros. For example, uploading rows at chunk 4 of 10 and 6 of 6 plus one
// pending row give two uploading, one processing, and 10 of 16 chunks completed.
Syncing count_upload_progress(db::Connection& connection) {
  auto rows = db::load_all_records(connection, db::select_upload_job_progress(),
                                   db::decode_upload_progress_row);
  Syncing counts;
  if (!rows) return counts;
  for (const db::UploadProgressRow& row : *rows) {
    Result<upload::UploadState> state = upload::parse_upload_state(row.state_json);
    // An unreadable state or one without a label also falls to the processing count, so each row
    // returned is counted exactly once. Chunks are added for uploading rows only.
    if (state && upload_progress_label(*state) == ProgressLabel::kUploading) {
      ++counts.uploading_count;
      counts.total_chunks += row.total_chunks;
      counts.completed_chunks += row.next_chunk_order;
    } else {
      ++counts.processing_count;
    }
  }
  return counts;
}

SyncStatusState sync_status(const app::AppHandle& app) {
  state::AppState& state = app.state();
  // The order of the checks is the priority: offline hides paused, and paused hides a running
  // sync. Neither of these two answers needs a database connection.
  if (!state.online()->load()) return Offline{};
  if (state.sync_paused().load()) return Paused{};
  std::optional<db::PooledConnection> connection = state.get_pooled_connection();
  // While a cycle runs the answer is Syncing even if no upload is counted or no connection is
  // available; the counts are then zero.
  if (state.is_syncing().load()) {
    return connection ? count_upload_progress(connection->get()) : Syncing{};
  }
  if (!connection) return Connected{};
  const Syncing counts = count_upload_progress(connection->get());
  if (counts.processing_count + counts.uploading_count > 0) return counts;
  // A part of the account not yet mirrored (a failed listing, retried by the follow-up cycles)
  // is not "Connected": the folders that lack their contents would look empty and final.
  if (state.container_state().is_mirror_incomplete()) return counts;
  return Connected{};
}

Result<json::Value> trigger_sync_command(const CommandContext& context, const CommandArgs&) {
  const app::AppHandle& app = context.app;
  state::AppState& state = app.state();
  // Claiming comes first so that two requests cannot both go on to start a cycle. Each failure
  // after this point must clear the flag, or later requests would be refused as already in
  // progress.
  if (!state.claim_syncing()) return fail("Sync already in progress");
  if (!state.get_current_auth()) {
    state.is_syncing().store(false);
    return fail("Not logged in");
  }
  const auto& cycle = app.hooks().claimed_sync_cycle;
  // The task captures its own copies of the handle and the hook, since it can run after this
  // command has returned. On success the flag is left set for the cycle.
  Status spawned = cycle ? app.tasks().spawn("manual sync", [app, cycle] { cycle(app); })
                         : Status(fail("Sync is not available"));
  if (!spawned) {
    state.is_syncing().store(false);
    return fail(spawned.error().message());
  }
  return json::Value("Sync started");
}

Result<json::Value> get_sync_status_command(const CommandContext& context, const CommandArgs&) {
  return json::to_value(sync_status(context.app));
}

Result<json::Value> pause_sync_command(const CommandContext& context, const CommandArgs&) {
  const app::AppHandle& app = context.app;
  state::AppState& state = app.state();
  // The flag is set before the timer is stopped and the uploads are paused, so a status request
  // during those steps already answers Paused.
  state.sync_paused().store(true);
  state.stop_timer(state::TimerId::sync_timer());
  if (std::optional<db::PooledConnection> connection = state.get_pooled_connection()) {
    // A failure here is only logged: sync stays paused and the command still succeeds.
    if (auto paused = upload::pause_active_uploads(connection->get(), app.clock()); !paused) {
      KESTRO_LOG_WARN(kSyncCommandsTarget, "Failed to pause active uploads",
                      log::field("error", paused.error()));
    }
  }
  (void)app.emit_event(kSyncStatusChanged);  // the frontend re-reads the status anyway
  return json::Value(nullptr);
}

Result<json::Value> resume_sync_command(const CommandContext& context, const CommandArgs&) {
  const app::AppHandle& app = context.app;
  state::AppState& state = app.state();
  state.sync_paused().store(false);
  if (std::optional<db::PooledConnection> connection = state.get_pooled_connection()) {
    if (auto resumed = upload::resume_paused_uploads(connection->get(), app.clock()); !resumed) {
      KESTRO_LOG_WARN(kSyncCommandsTarget, "Failed to resume paused uploads",
                      log::field("error", resumed.error()));
    }
  }
  // The processor is woken only after the flag is cleared and the jobs have been resumed, so that
  // it finds them ready. The wake-up is sent even if resuming the rows failed.
  state.notify_upload_processor();
  // Without a session the timer stays stopped, though the paused flag has already been cleared.
  if (state.get_current_auth()) {
    if (Status started = timers::start_sync_timer(app, state::TimerId::sync_timer()); !started) {
      KESTRO_LOG_WARN(kSyncCommandsTarget, "Failed to restart sync timer on resume",
                      log::field("error", started.error()));
    }
  }
  (void)app.emit_event(kSyncStatusChanged);  // the frontend re-reads the status anyway
  return json::Value(nullptr);
}

Result<json::Value> cancel_all_uploads_command(const CommandContext& context, const CommandArgs&) {
  const app::AppHandle& app = context.app;
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return fail("No database connection");
  auto jobs = db::load_all_records(connection->get(), db::select_cancellable_upload_jobs(),
                                   db::decode_upload_job_row);
  if (!jobs) return fail(jobs.error().message());
  // With no jobs the delete is skipped, the loop below does nothing and the answer is 0.
  if (!jobs->empty()) {
    std::vector<std::int32_t> ids;
    ids.reserve(jobs->size());
    for (const db::UploadJobRow& job : *jobs) ids.push_back(job.id);
    // Rows go before files: if the delete fails, the command returns with the staged files
    // untouched, so the remaining jobs still have their data.
    if (auto deleted = db::execute(connection->get(), db::delete_upload_jobs_by_ids(ids));
        !deleted) {
      return fail(deleted.error().message());
    }
  }
  const std::vector<std::filesystem::path> staging = upload::default_staging_folders(app);
  for (const db::UploadJobRow& job : *jobs) {
    // The path comes from the shared database: only a staged copy is ever removed.
    if (Status inside = upload::check_staged_path(job.temp_file_path, staging); !inside) {
      KESTRO_LOG_WARN(kSyncCommandsTarget,
                      "Left a cancelled upload's file outside the staging folders",
                      log::field("path", job.temp_file_path), log::field("error", inside.error()));
      continue;
    }
    std::error_code ec;
    // `remove` also returns false, without an error, when the file does not exist. A file already
    // gone is therefore not reported, and other errors are logged without stopping the loop.
    if (!std::filesystem::remove(job.temp_file_path, ec) && ec &&
        ec != std::errc::no_such_file_or_directory) {
      KESTRO_LOG_WARN(kSyncCommandsTarget, "Failed to remove temp file for cancelled upload",
                      log::field("path", job.temp_file_path), log::field("error", ec.message()));
    }
  }
  (void)app.emit_event(kSyncStatusChanged);  // the frontend re-reads the status anyway
  // Counts the cancelled jobs, including those whose file was left in place or could not be
  // removed.
  const auto count = static_cast<std::uint32_t>(jobs->size());
  KESTRO_LOG_INFO(kSyncCommandsTarget, "Cancelled all uploads", log::field("count", count));
  return json::Value(count);
}

}  // namespace kestro::commands
