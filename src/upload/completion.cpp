/*
 * Writes a job's history entry, resolves the organisation behind its target and clears the
 * finished job away. The functions do not call each other and share no state but the database.
 * Recording and cleanup take their own pooled connection, while the organisation lookup works on
 * the caller's. Failures in the first two are absorbed, whereas cleanup reports a failed row
 * deletion, because the job then still exists.
 */
#include "upload/completion.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "db/helpers/container_lookups.h"
#include "db/helpers/transfer_history_rows.h"
#include "db/records/load.h"
#include "db/records/share_row.h"
#include "db/sql/run.h"
#include "db/statements/shares.h"
#include "db/statements/upload_jobs.h"
#include "jobs/upload/staging.h"

namespace kestro::upload {
namespace {

// Two lookups in a row, the workspace and then its organisation; a failure of either gives none.
std::optional<std::string> org_of_workspace(std::string_view workspace_id,
                                            db::Connection& connection) {
  Result<db::WorkspaceRow> workspace = db::load_workspace_by_id(connection, workspace_id);
  if (!workspace) return std::nullopt;
  Result<db::OrgRow> org = db::load_org_for_workspace(*workspace, connection);
  if (!org) return std::nullopt;
  return std::move(org->org_id);
}

}  // namespace

void record_upload_transfer(const UploadProcessor& processor, const db::UploadJobRow& job,
                            std::string_view status, std::optional<std::string> error_message) {
  std::optional<std::string> workspace_id;
  std::optional<std::string> share_id;
  // The conditional picks which of the two optionals is assigned, so at most one is set. A target
  // that cannot be parsed leaves both empty, and the entry is still built.
  if (Result<UploadTarget> target = parse_upload_target(job.target_json)) {
    (targets_workspace(*target) ? workspace_id : share_id) = target_container_id(*target);
  }
  db::NewTransferHistoryEntry entry = db::build_transfer_history_row(
      "upload", status, job.file_name, job.file_size, std::move(workspace_id), std::move(share_id),
      std::move(error_message), std::nullopt, std::nullopt, processor.app.clock());
  // Without a connection the entry is dropped with no log line, and the event below is still
  // emitted.
  if (std::optional<db::PooledConnection> connection =
          processor.app.state().get_pooled_connection()) {
    Result<std::int32_t> inserted = db::insert_transfer_history_row(**connection, std::move(entry));
    if (!inserted) {
      KESTRO_LOG_WARN(kProcessorTarget, "Failed to insert transfer history",
                      log::field("error", inserted.error().message()));
    }
  }
  // Nobody listening is fine: the frontend reads the history again when it shows it.
  (void)processor.app.emit_event(kTransferHistoryChangedEvent);
}

std::optional<std::string> load_upload_target_container(const UploadTarget& target,
                                                        db::Connection& connection) {
  if (targets_workspace(target)) return org_of_workspace(target_container_id(target), connection);
  Result<db::ShareRow> share = db::load_first_record(
      connection, db::select_share_by_id(target_container_id(target)), db::decode_share_row);
  if (!share) return std::nullopt;
  // A parent workspace takes precedence: the share's own parent_org is used when it has no
  // workspace.
  if (share->parent_workspace) return org_of_workspace(*share->parent_workspace, connection);
  return share->parent_org;
}

Status cleanup_upload_job(const UploadProcessor& processor, const db::UploadJobRow& job) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path staged(job.temp_file_path);
  // A copy that is already gone is no error, so a repeated cleanup gets past this block to the
  // row. If the check itself fails, the removal is skipped in the same way.
  if (fs::exists(staged, error) && !error) {
    // A path outside the staging folders is never removed (the visit fails such a job first).
    Status inside = check_staged_path(job.temp_file_path, processor.staging_folders);
    // In the removal branch, fs::remove returns false without an error when the file vanished
    // since the check above; that case is not logged.
    if (!inside) {
      KESTRO_LOG_WARN(kProcessorTarget, "Failed to remove temp file after completion",
                      log::field("job_id", job.id), log::field("path", job.temp_file_path),
                      log::field("error", inside.error().message()));
    } else if (!fs::remove(staged, error) && error) {
      KESTRO_LOG_WARN(kProcessorTarget, "Failed to remove temp file after completion",
                      log::field("job_id", job.id), log::field("path", job.temp_file_path),
                      log::field("error", error.message()));
    }
  }
  std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
  if (!connection) return fail("No DB connection");
  // The row goes last because it holds the path of the staged copy: while it exists, a later call
  // can repeat the whole cleanup.
  KESTRO_TRY(db::execute(**connection, db::delete_upload_job(job.id)));
  KESTRO_LOG_INFO(kProcessorTarget, "Upload job cleaned up", log::field("job_id", job.id));
  return ok();
}

}  // namespace kestro::upload
