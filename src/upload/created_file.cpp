/*
 * Brings the local database in line with a newly uploaded file whose temporary row needs more than
 * the ordinary sync. A first, short transaction decides whether that is so and, if not, completes
 * the job at once. Otherwise the file is looked up in the service's listing, the database is
 * switched to its real identifier, and records for the extension are written before the File
 * Provider is signalled. The listing is fetched between two separate database connections, so
 * neither is held while the network is awaited.
 */
#include "upload/created_file.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "db/sql/run.h"
#include "db/sqlite/transaction.h"
#include "db/statements/upload_jobs.h"
#include "jobs/mutations/uploaded_file.h"
#include "jobs/upload/file_creation.h"
#include "jobs/upload/state.h"
#include "path/change_records.h"
#include "upload/already_completed.h"
#include "vfs/file_provider/signals.h"

namespace kestro::upload {

Status switch_created_file(const UploadProcessor& processor, const db::UploadJobRow& job,
                           const std::string& token) {
  // A job without a temporary identifier has nothing to switch, which counts as success.
  const std::optional<std::string> temp_id = created_file_temp_id(job);
  if (!temp_id) return ok();
  KESTRO_ASSIGN_OR_RETURN(const UploadTarget target, parse_upload_target(job.target_json));
  const app::AppHandle& app = processor.app;
  const bool workspace = targets_workspace(target);
  const std::string container_type = workspace ? "workspace" : "share";
  const std::string& container = target_container_id(target);
  // Two forms of the parent are needed: the listing is asked with the folder as the target names
  // it, the rows with row_parent. For folder "root" in container "c1" the listing gets "root" and
  // the rows get "c1".
  const std::string& folder = target_node_id(target);
  // A row at the container's top level names the container as its parent.
  const std::string row_parent = folder == "root" ? container : folder;
  {
    // The braces end the transaction and give the connection back before the network call below.
    // When a switch is needed, the block is left without a commit.
    std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
    if (!connection) return fail("No DB connection");
    // The look and the job's completion are one write: a change the extension makes after it
    // finds the creation completed and waits for the sync (extension/settling_upload.h); one
    // made before is among the queued changes the look finds.
    KESTRO_ASSIGN_OR_RETURN(db::ImmediateTransaction transaction,
                            db::ImmediateTransaction::begin(**connection));
    KESTRO_ASSIGN_OR_RETURN(const bool needed,
                            mutations::uploaded_file_needs_switch(
                                **connection, container_type, *temp_id, job.file_name, row_parent));
    // Storing Completed in the same transaction as the look leaves no gap in which another writer
    // could queue a change between the two.
    if (!needed) {
      const UploadState completed = Completed{};
      KESTRO_TRY(db::execute(**connection,
                             db::update_upload_job_state(serialize_upload_state(completed),
                                                         upload_status_category(completed),
                                                         upload_job_time(app.clock()), job.id)));
      return transaction.commit();
    }
  }
  // Passing no identifier makes the search go by the job's file name and hash, since the
  // identifier is what is being sought.
  KESTRO_ASSIGN_OR_RETURN(const std::optional<api::File> file,
                          find_listed_upload(processor, job, target, token, folder, std::nullopt));
  if (!file) {
    return fail(
        fmt::format("Uploaded file {} is not listed in its folder {}", job.file_name, folder));
  }
  mutations::SwitchedFile switched;
  {
    std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
    if (!connection) return fail("No DB connection");
    KESTRO_ASSIGN_OR_RETURN(
        switched,
        mutations::switch_uploaded_file(
            **connection, mutations::UploadedFilePlace{container_type, container, row_parent},
            *temp_id, *file, app.clock()));
  }
  // Without a group container there is nowhere to put the records, but the signal is still sent.
  if (std::optional<std::filesystem::path> records = app.app_group_container()) {
    // The records use prefixed identifiers: temporary identifier "t1" in a workspace is written as
    // "wsfile:t1", in a share as "shfile:t1".
    const std::string prefix = workspace ? "wsfile:" : "shfile:";
    if (switched.temp_row_switched) path::record_resolved_temp(*records, prefix + *temp_id);
    if (switched.listed_row_removed) {
      const std::array<std::string, 1> removed = {prefix + file->id};
      path::record_deleted_identifiers(*records, removed);
    }
  }
  // Signalled last, so that the database and the records already show the switch when the
  // extension reacts.
  vfs::file_provider::signal_file_provider_changes(app.domain());
  return ok();
}

}  // namespace kestro::upload
