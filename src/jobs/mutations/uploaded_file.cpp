/*
 * Moves the local records of a freshly uploaded file from its temporary identifier to the one the
 * service gave. One function reports whether queued changes, or a name or parent that differs from
 * the upload's, make this necessary. The other opens an immediate transaction, rewrites the file's
 * row in the workspace or share table, points queued mutation and upload jobs at the new
 * identifier, and commits. Row and jobs change together, so a failed step undoes the earlier ones.
 */
#include "jobs/mutations/uploaded_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/time/format.h"
#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/records/node_rows.h"
#include "db/sql/run.h"
#include "db/sqlite/statement.h"
#include "db/sqlite/transaction.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "jobs/mutations/enqueue.h"
#include "jobs/mutations/state.h"
#include "jobs/mutations/temp_id.h"
#include "kestro/api/storage/file_row.h"

namespace kestro::mutations {
namespace {

// The name and parent of the file's row, when it has one.
struct StoredPlace {
  std::string name;
  std::string parent;
};

// An absent row is a successful empty result, so callers can tell it from a database or decoding
// error, which is returned as a failure.
Result<std::optional<StoredPlace>> stored_place(db::Connection& connection, bool workspace,
                                                std::string_view file_id) {
  const std::string id(file_id);
  if (workspace) {
    KESTRO_ASSIGN_OR_RETURN(std::optional<db::Row> row,
                            db::load_first(connection, db::select_workspace_file_by_id(id)));
    if (!row) return std::optional<StoredPlace>();
    KESTRO_ASSIGN_OR_RETURN(db::WorkspaceFileRow file, db::decode_workspace_file_row(*row));
    return std::optional(StoredPlace{std::move(file.name), std::move(file.parent)});
  }
  KESTRO_ASSIGN_OR_RETURN(std::optional<db::Row> row,
                          db::load_first(connection, db::select_share_file_by_id(id)));
  if (!row) return std::optional<StoredPlace>();
  KESTRO_ASSIGN_OR_RETURN(db::ShareFileRow file, db::decode_share_file_row(*row));
  return std::optional(StoredPlace{std::move(file.name), std::move(file.parent)});
}

Result<SwitchedFile> switch_rows(db::Connection& connection, const UploadedFilePlace& place,
                                 std::string_view temp_id, const api::File& listed,
                                 const std::string& refreshed) {
  const bool workspace = place.container_type == "workspace";
  SwitchedFile switched;
  KESTRO_ASSIGN_OR_RETURN(const std::optional<StoredPlace> temp_row,
                          stored_place(connection, workspace, temp_id));
  KESTRO_ASSIGN_OR_RETURN(const bool queued, has_queued_changes(connection, temp_id));
  // The sync has switched it already, or nothing is left of it.
  if (!temp_row && !queued) return switched;

  // Goes before the temporary row takes this identifier, or two rows would claim it. A count of
  // zero just means that no row of the listed file was there.
  KESTRO_ASSIGN_OR_RETURN(const std::int64_t dropped,
                          db::execute(connection, workspace ? db::delete_workspace_file(listed.id)
                                                            : db::delete_share_file(listed.id)));
  if (!temp_row) {
    // Changes are queued but the row is gone, as after a local deletion: a listed row must not
    // bring the file back, and the result says whether one was removed.
    switched.listed_row_removed = dropped > 0;
    return switched;
  }
  if (queued) {
    const db::ServiceFileVersion version = api::service_file_version(listed);
    // Keeps the existing row and changes its identifier and version in place. A row renamed to
    // "b.txt" after an upload as "a.txt" stays "b.txt", because the queued rename has yet to reach
    // the service.
    KESTRO_TRY(db::execute(connection,
                           workspace ? db::replace_workspace_file_id(version, refreshed, temp_id)
                                     : db::replace_share_file_id(version, refreshed, temp_id)));
  } else {
    // With nothing queued, the listing decides name and folder too, so the row is replaced whole.
    // The upsert writes under the listed identifier and would otherwise leave the temporary row
    // standing beside it.
    KESTRO_TRY(db::execute(connection, workspace ? db::delete_workspace_file(temp_id)
                                                 : db::delete_share_file(temp_id)));
    KESTRO_ASSIGN_OR_RETURN(
        db::Statement upsert,
        db::Statement::prepare(connection, workspace ? db::listed_workspace_file_upsert_text()
                                                     : db::listed_share_file_upsert_text()));
    KESTRO_TRY(api::upsert_file_row(upsert, listed,
                                    api::FileRowPlace{.container_id = place.container_id,
                                                      .parent = place.row_parent,
                                                      .refreshed = refreshed,
                                                      .is_note = false,
                                                      .zero_since = std::nullopt}));
  }
  switched.temp_row_switched = true;
  return switched;
}

}  // namespace

Result<bool> uploaded_file_needs_switch(db::Connection& connection, std::string_view container_type,
                                        std::string_view temp_id, std::string_view uploaded_name,
                                        std::string_view row_parent) {
  KESTRO_ASSIGN_OR_RETURN(const bool queued, has_queued_changes(connection, temp_id));
  if (queued) return true;
  KESTRO_ASSIGN_OR_RETURN(const std::optional<StoredPlace> row,
                          stored_place(connection, container_type == "workspace", temp_id));
  // Either difference is enough: a row "b.txt" for an upload as "a.txt" gives true even in the
  // same folder. No row gives false.
  return row && (row->name != uploaded_name || row->parent != row_parent);
}

Result<SwitchedFile> switch_uploaded_file(db::Connection& connection,
                                          const UploadedFilePlace& place, std::string_view temp_id,
                                          const api::File& listed, const time::Clock& clock) {
  KESTRO_ASSIGN_OR_RETURN(db::ImmediateTransaction transaction,
                          db::ImmediateTransaction::begin(connection));
  // The rows take the listing stamp's form, which the sweep of stale rows compares with.
  const std::string refreshed = time::format_rfc3339(clock.utc_now());
  // The steps run in a lambda so that an early return on error leaves only the lambda, and the
  // rollback below is still reached.
  Result<SwitchedFile> switched = [&]() -> Result<SwitchedFile> {
    KESTRO_ASSIGN_OR_RETURN(SwitchedFile rows,
                            switch_rows(connection, place, temp_id, listed, refreshed));
    // Runs even when no row was switched, since jobs can outlast the row and still name the
    // temporary identifier.
    KESTRO_TRY(resolve_temp_id_in_mutation_jobs(connection, temp_id, listed.id, clock));
    KESTRO_TRY(resolve_temp_id_in_upload_jobs(connection, temp_id, listed.id, clock));
    return rows;
  }();
  if (!switched) {
    (void)transaction.rollback();  // the step's error explains the failure
    return switched;
  }
  KESTRO_TRY(transaction.commit());
  KESTRO_LOG_INFO(kTempIdLogTarget, "Switched an uploaded file to its service identifier",
                  log::field("temp_id", temp_id), log::field("real_id", listed.id),
                  log::field("row_switched", switched->temp_row_switched));
  return switched;
}

}  // namespace kestro::mutations
