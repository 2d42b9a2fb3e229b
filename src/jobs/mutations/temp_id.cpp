/*
 * Moves the stored references to a folder from one identifier to another: first the folder row and
 * its children in the container's tables, then the mutation jobs, then the upload jobs.
 * `finalize_mkdir_in_db` runs these steps in one transaction, so a failing step undoes the earlier
 * ones; the merge and resolve functions also work alone, inside whatever transaction the
 * connection has. Job texts are changed through a parsed JSON tree and not by text replacement, so
 * only whole string values are switched. The job selections return more rows than match exactly,
 * so the code compares again before it acts on them.
 */
#include "jobs/mutations/temp_id.h"

#include <utility>
#include <vector>

#include "core/error/causes.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/sqlite/transaction.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/share_nodes.h"
#include "db/statements/upload_jobs.h"
#include "db/statements/workspace_nodes.h"
#include "jobs/mutations/state.h"

namespace kestro::mutations {
namespace {

// Unknown is a value and not an error, so that callers can leave the folder tables alone and still
// carry on.
enum class ContainerKind { Workspace, Share, Unknown };

ContainerKind container_kind(std::string_view container_type) {
  if (container_type == "workspace") return ContainerKind::Workspace;
  if (container_type == "share") return ContainerKind::Share;
  return ContainerKind::Unknown;
}

// The message holds SQLite's text; its result codes stay reachable.
Error with_database_text(std::string_view prefix, const Error& inner) {
  std::string message = std::string(prefix) + inner.message();
  // An error without a SqliteCause keeps only the text; with one, callers can still test the
  // result code behind the new message.
  if (const auto* cause = inner.find<SqliteCause>()) {
    return Error::with_cause(std::move(message), *cause);
  }
  return Error(std::move(message));
}

// Walks the tree depth first and changes it in place. A string must equal `from` as a whole: with
// "temp_1" and "f9", ["temp_1","temp_12"] becomes ["f9","temp_12"].
void replace_strings(json::Value& value, std::string_view from, std::string_view to) {
  if (value.is_string()) {
    if (value.as_string() == from) value = json::Value(to);
  } else if (value.is_array()) {
    for (json::Value& element : value.as_array()) replace_strings(element, from, to);
  } else if (value.is_object()) {
    // Only values: a member named like the identifier keeps its name.
    for (json::Member& member : value.as_object()) replace_strings(member.value, from, to);
  }
}

// Steps 4 and 5 of the finalization on one container's tables.
Status switch_folder_rows(db::Connection& connection, ContainerKind kind, std::string_view temp_id,
                          std::string_view real_id, const CreatedFolderValues& folder,
                          std::string_view refreshed) {
  const bool workspace = kind == ContainerKind::Workspace;
  // The caller's immediate transaction already holds SQLite's write lock, so no other connection
  // can insert the real row between this count and the update below.
  KESTRO_ASSIGN_OR_RETURN(
      std::int64_t existing,
      db::load_count(connection, workspace ? db::count_workspace_folders_with_id(real_id)
                                           : db::count_share_folders_with_id(real_id)));
  // With the real row present, renaming the temporary row would claim an identifier that is
  // already taken. On this path `folder` and `refreshed` go unused, as the real row already has
  // its own values.
  if (existing > 0) {
    KESTRO_LOG_INFO(kTempIdLogTarget,
                    "finalize_mkdir_in_db: real_id already exists (sync won race), merging",
                    log::field("temp_id", temp_id), log::field("real_id", real_id));
    return merge_temp_folder_into_real(connection, workspace ? "workspace" : "share", temp_id,
                                       real_id);
  }
  // No row under the temporary identifier (deleted locally meanwhile) changes nothing here;
  // the children and jobs are still switched.
  KESTRO_TRY(db::execute(
      connection, workspace
                      ? db::replace_workspace_folder_id(real_id, folder.version, folder.created,
                                                        folder.modified, refreshed, temp_id)
                      : db::replace_share_folder_id(real_id, folder.version, folder.created,
                                                    folder.modified, refreshed, temp_id)));
  // Children name their parent by identifier, so folders and files must both follow the renamed
  // row, or they would hang under an identifier that no longer has one. The new identifier comes
  // first here, the reverse of this function's own parameters; both are string views, so a swap
  // would still compile.
  KESTRO_TRY(db::execute(connection, workspace ? db::reparent_workspace_folders(real_id, temp_id)
                                               : db::reparent_share_folders(real_id, temp_id)));
  KESTRO_TRY(db::execute(connection, workspace ? db::reparent_workspace_files(real_id, temp_id)
                                               : db::reparent_share_files(real_id, temp_id)));
  return ok();
}

}  // namespace

Status finalize_mkdir_in_db(db::Connection& connection, const db::MutationJobRow& job,
                            std::string_view temp_id, std::string_view real_id,
                            const CreatedFolderValues& folder, const time::Clock& clock) {
  Result<db::ImmediateTransaction> transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction) {
    return fail(with_database_text("Failed to begin transaction: ", transaction.error()));
  }
  // This one time goes into the folder row. The job updates read the clock again for each row, so
  // their times can be slightly later.
  const std::string refreshed = mutation_job_time(clock);

  // The steps run in a lambda so that an early return from KESTRO_TRY ends up in `steps` and not
  // outside the function, which lets one place decide between rollback and commit.
  Status steps = [&]() -> Status {
    const ContainerKind kind = container_kind(job.container_type);
    if (kind == ContainerKind::Unknown) {
      KESTRO_LOG_WARN(kTempIdLogTarget, "Unknown container type in finalize_mkdir_in_db",
                      log::field("container_type", job.container_type));
    } else {
      KESTRO_TRY(switch_folder_rows(connection, kind, temp_id, real_id, folder, refreshed));
    }
    // Runs for an unknown container type too. Being in the same transaction as the folder rows,
    // the job changes become visible to other connections together with them or not at all.
    KESTRO_TRY(resolve_temp_id_in_mutation_jobs(connection, temp_id, real_id, clock));
    return resolve_temp_id_in_upload_jobs(connection, temp_id, real_id, clock);
  }();
  if (!steps) {
    // The step's error is the one that explains the failure; a failed rollback is left to the
    // connection's next use (see ImmediateTransaction).
    (void)transaction->rollback();
    return steps;
  }
  if (Status committed = transaction->commit(); !committed) {
    // SQLite can leave a transaction open after a failed commit, for instance when the database is
    // busy, or may have ended it already. Only an open one is rolled back.
    if (transaction->active()) (void)transaction->rollback();  // the commit error is answered
    return fail(with_database_text("Failed to commit transaction: ", committed.error()));
  }
  return ok();
}

Status merge_temp_folder_into_real(db::Connection& connection, std::string_view container_type,
                                   std::string_view temp_id, std::string_view real_id) {
  switch (container_kind(container_type)) {
    case ContainerKind::Workspace:
      // The children move before the temporary row is deleted, so that they never name a parent
      // whose row is gone.
      KESTRO_TRY(db::execute(connection, db::reparent_workspace_folders(real_id, temp_id)));
      KESTRO_TRY(db::execute(connection, db::reparent_workspace_files(real_id, temp_id)));
      KESTRO_TRY(db::execute(connection, db::delete_workspace_folder(temp_id)));
      return ok();
    case ContainerKind::Share:
      KESTRO_TRY(db::execute(connection, db::reparent_share_folders(real_id, temp_id)));
      KESTRO_TRY(db::execute(connection, db::reparent_share_files(real_id, temp_id)));
      KESTRO_TRY(db::execute(connection, db::delete_share_folder(temp_id)));
      return ok();
    case ContainerKind::Unknown:
      break;
  }
  KESTRO_LOG_WARN(kTempIdLogTarget, "Unknown container type in merge_temp_folder_into_real",
                  log::field("container_type", container_type));
  // An unknown type is not a failure: the caller's transaction goes on with no folder row changed.
  return ok();
}

Result<bool> node_has_live_mutation_job(db::Connection& connection, std::string_view node_id) {
  KESTRO_ASSIGN_OR_RETURN(
      std::vector<db::MutationJobRow> jobs,
      db::load_all_records(connection, db::select_mutation_jobs_referencing_node(node_id),
                           db::decode_mutation_job_row));
  const std::string_view failed = db::to_text(db::MutationStatusCategory::Failed);
  for (const db::MutationJobRow& job : jobs) {
    // A selected job may only mention the node in its payload, as a Mkdir does with its parent, so
    // `node_id` is compared again. Every category other than Failed counts as live, which would
    // include one added later.
    if (job.node_id == node_id && job.status_category != failed) return true;
  }
  return false;
}

Status resolve_temp_id_in_mutation_jobs(db::Connection& connection, std::string_view temp_id,
                                        std::string_view real_id, const time::Clock& clock) {
  // All rows are loaded before the first update, so the writes cannot disturb the selection they
  // come from.
  KESTRO_ASSIGN_OR_RETURN(
      std::vector<db::MutationJobRow> jobs,
      db::load_all_records(connection, db::select_mutation_jobs_referencing_node(temp_id),
                           db::decode_mutation_job_row));
  for (const db::MutationJobRow& job : jobs) {
    // The two tests are independent. The folder's own Mkdir job can hold the identifier both as
    // `node_id` and as `temp_id` in its payload and then gets two updates; a job that creates a
    // subfolder holds it as `parent_id` and gets only the second.
    if (job.node_id == temp_id) {
      KESTRO_TRY(db::execute(
          connection, db::update_mutation_job_node_id(real_id, mutation_job_time(clock), job.id)));
    }
    // LIKE's "_" and case rules select more rows than hold the exact identifier.
    if (job.payload_json.find(temp_id) != std::string::npos) {
      // The search can also hit part of a longer string. The replacement then changes no value,
      // but the row is still written, with its members sorted and a new time.
      const std::string payload = replace_string_in_json(job.payload_json, temp_id, real_id);
      KESTRO_TRY(db::execute(
          connection, db::update_mutation_job_payload(payload, mutation_job_time(clock), job.id)));
    }
  }
  return ok();
}

Result<std::vector<db::UploadJobRow>> load_upload_jobs_targeting(db::Connection& connection,
                                                                 std::string_view temp_id) {
  KESTRO_ASSIGN_OR_RETURN(
      std::vector<db::UploadJobRow> jobs,
      db::load_all_records(connection, db::select_upload_jobs_with_target_like(temp_id),
                           db::decode_upload_job_row));
  // LIKE's "_" and case rules select more rows than hold the exact identifier.
  std::erase_if(jobs, [&](const db::UploadJobRow& job) {
    // For "temp_ab" the selection can also return a row with "tempXab" or "TEMP_AB"; only rows
    // with these exact bytes stay.
    return job.target_json.find(temp_id) == std::string::npos;
  });
  return jobs;
}

Status resolve_temp_id_in_upload_jobs(db::Connection& connection, std::string_view temp_id,
                                      std::string_view real_id, const time::Clock& clock) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<db::UploadJobRow> jobs,
                          load_upload_jobs_targeting(connection, temp_id));
  for (const db::UploadJobRow& job : jobs) {
    // The loader has already dropped rows without the exact text, so each remaining one is written
    // without another test.
    const std::string target = replace_string_in_json(job.target_json, temp_id, real_id);
    KESTRO_TRY(db::execute(connection,
                           db::update_upload_job_target(target, mutation_job_time(clock), job.id)));
    KESTRO_LOG_DEBUG(kTempIdLogTarget, "Resolved temp ID in upload job target_json",
                     log::field("upload_job_id", job.id), log::field("temp_id", temp_id),
                     log::field("real_id", real_id));
  }
  return ok();
}

std::string replace_string_in_json(std::string_view json_text, std::string_view from,
                                   std::string_view to) {
  // Objects behave as maps: a repeated member name keeps its last value.
  Result<json::Value> document =
      json::parse(json_text, json::ParseOptions{json::DuplicateKeys::LastWins});
  // Returning the input keeps the job's text as it was and lets the switch go on with the other
  // jobs.
  if (!document) return std::string(json_text);
  replace_strings(*document, from, to);
  // With "temp_1" and "f9", {"b":"temp_1","a":1} becomes {"a":1,"b":"f9"}. A rewritten payload can
  // therefore differ in member order from what `serialize_mutation_payload` produces, so compare
  // such texts by their parsed values.
  return json::write_sorted(*document);
}

}  // namespace kestro::mutations
