#include "mutations/execution.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "kestro/api/error.h"
#include "kestro/api/storage/container.h"
#include "kestro/api/storage/folder_list.h"
#include "kestro/api/storage/node_operations.h"
#include "mutations/change_records.h"
#include "mutations/error_handling.h"
#include "mutations/temp_id.h"
#include "sync/writers/transfer_history.h"
#include "upload/shared.h"
#include "vfs/file_provider/signals.h"

namespace kestro::mutations {
namespace {

constexpr std::string_view t = kProcessorLogTarget;

// What the job's step left to do after the API call succeeded.
struct StepDone {};

Result<api::ContainerType> container_type_of(const db::MutationJobRow& job) {
  if (job.container_type == "workspace") return api::ContainerType::Workspace;
  if (job.container_type == "share") return api::ContainerType::Share;
  return fail("Unknown container type: " + job.container_type);
}

bool is_note(const db::MutationJobRow& job) { return job.node_type == "note"; }

Error notes_not_renamable() { return Error("Renaming notes is not supported on shares"); }

// Stores `Executing` only while the row still holds what the batch loaded; false when it no
// longer does (deleted, merged or rewritten since), so that a stale copy is never sent.
Result<bool> claim_for_execution(const app::AppHandle& app, const db::MutationJobRow& job) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return fail("No DB connection");
  const MutationState executing = StateExecuting{};
  const std::string state_json = serialize_mutation_state(executing);
  KESTRO_ASSIGN_OR_RETURN(
      std::int64_t changed,
      db::execute(**connection,
                  db::claim_mutation_job(state_json, mutation_status_category(executing),
                                         mutation_job_time(app.clock()), job.id, job.node_id,
                                         job.payload_json)));
  if (changed == 0) return false;
  KESTRO_LOG_DEBUG(t, "Mutation job state transitioned", log::field("job_id", job.id),
                   log::field("new_state", state_json));
  return true;
}

// The folders still waiting for their own creation that this job needs first: the parent of a
// new folder; the node itself, the new parent or the destination parent of the others.
std::vector<std::string> temporary_dependencies(const db::MutationJobRow& job,
                                                const MutationPayload& payload) {
  std::vector<std::string> ids;
  const auto add = [&](const std::string& id) {
    if (is_temporary_identifier(id)) ids.push_back(id);
  };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PayloadMkdir>) {
          add(p.parent_id);
        } else {
          add(job.node_id);
          if constexpr (std::is_same_v<P, PayloadMove> || std::is_same_v<P, PayloadRenameAndMove>) {
            add(p.new_parent_id);
          } else if constexpr (std::is_same_v<P, PayloadTransfer>) {
            add(p.dest_parent_id);
          }
        }
      },
      payload);
  return ids;
}

// Whether the creation of `temp_id` ended `Failed` with no other creation of it still queued.
bool creation_failed(const app::AppHandle& app, const std::string& temp_id) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return false;
  auto jobs = db::load_all_records(**connection, db::select_mutation_jobs_referencing_node(temp_id),
                                   db::decode_mutation_job_row);
  if (!jobs) {
    KESTRO_LOG_WARN(t, "Failed to look up the creation of a temporary folder",
                    log::field("temp_id", temp_id), log::field("error", jobs.error()));
    return false;  // keep waiting; the next pass looks again
  }
  bool failed = false;
  for (const db::MutationJobRow& row : *jobs) {
    if (row.node_id != temp_id || row.mutation_type != mutation_type_of(PayloadMkdir{})) continue;
    if (row.status_category == db::to_text(db::MutationStatusCategory::Failed)) {
      failed = true;
    } else {
      return false;  // a creation is still queued (or pushed and about to be resolved)
    }
  }
  return failed;
}

// When the job must wait for a folder creation: `Pending` again (or `Failed` when that creation
// failed) and the result of storing it; none when the job can be sent now.
std::optional<Status> wait_for_dependencies(const MutationProcessor& processor,
                                            const db::MutationJobRow& job,
                                            const MutationPayload& payload) {
  const std::vector<std::string> pending = temporary_dependencies(job, payload);
  if (pending.empty()) return std::nullopt;
  for (const std::string& temp_id : pending) {
    if (creation_failed(processor.app, temp_id)) {
      const std::string reason =
          fmt::format("Folder {} was never created on the service: its creation failed", temp_id);
      KESTRO_LOG_WARN(t, "Mutation depends on a failed folder creation",
                      log::field("job_id", job.id), log::field("temp_id", temp_id));
      return transition_mutation_job(processor.app, job, StateFailed{reason});
    }
  }
  if (std::holds_alternative<PayloadMkdir>(payload)) {
    KESTRO_LOG_DEBUG(t, "Deferring mkdir: parent is still a temp ID", log::field("job_id", job.id),
                     log::field("parent_id", pending.front()));
  } else {
    KESTRO_LOG_DEBUG(t, "Deferring mutation: it names a folder not yet created",
                     log::field("job_id", job.id), log::field("temp_id", pending.front()));
  }
  return transition_mutation_job(processor.app, job, StatePending{});
}

// The service's answers to a creation whose name is already taken in the folder, and to a call
// naming a node it does not have.
constexpr std::int64_t kCodeNameTaken = 1658;
constexpr std::int64_t kCodeNodeNotFound = 1650;

// When a creation is refused because its name is taken: the folder of that name in the parent.
// After the application ended between the service creating the folder and the job storing
// its outcome, the creation is sent again at the next start and meets its own folder; the sync
// engine, too, takes a folder of the same name in the same parent for the local one. Adopting
// it keeps the folder from being created twice and the job (with the jobs waiting for it)
// from failing. None when the refusal is another one, or no folder of that name is listed.
std::optional<api::CreatedFolder> folder_taking_the_name(const MutationProcessor& processor,
                                                         const db::MutationJobRow& job,
                                                         const PayloadMkdir& mkdir,
                                                         const std::string& token,
                                                         api::ContainerType type,
                                                         const Error& refusal) {
  const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(refusal);
  if (!api_error || api_error->api_error.code != kCodeNameTaken) return std::nullopt;
  Result<api::FolderListing> listed = api::storage_folder_list(
      processor.app.api(), token, type, job.container_id, mkdir.parent_id, processor.stop);
  if (!listed) {
    KESTRO_LOG_WARN(t, "Failed to look up the folder that takes a new folder's name",
                    log::field("job_id", job.id), log::field("error", listed.error()));
    return std::nullopt;
  }
  for (const api::Folder& folder : listed->folders) {
    if (folder.name != mkdir.name) continue;
    KESTRO_LOG_INFO(t, "Folder already exists on the service, adopting it",
                    log::field("job_id", job.id), log::field("temp_id", mkdir.temp_id),
                    log::field("real_id", folder.id));
    return api::CreatedFolder{folder.id,      folder.name,       folder.parent,
                              folder.version, folder.created,    folder.modified,
                              folder.restricted, folder.dmca, folder.locked};
  }
  return std::nullopt;
}

Result<StepDone> run_mkdir(const MutationProcessor& processor, const db::MutationJobRow& job,
                           const PayloadMkdir& mkdir) {
  const app::AppHandle& app = processor.app;
  KESTRO_ASSIGN_OR_RETURN(std::string token, upload::require_auth_token(app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  Result<api::CreateFolderResponse> created = api::create_folder(
      app.api(), token, type, job.container_id, mkdir.parent_id, mkdir.name, processor.stop);
  if (!created) {
    std::optional<api::CreatedFolder> existing =
        folder_taking_the_name(processor, job, mkdir, token, type, created.error());
    if (!existing) return fail(std::move(created).error());
    created = api::CreateFolderResponse{std::move(*existing)};
  }
  const api::CreatedFolder& folder = created->node;
  KESTRO_LOG_INFO(t, "Mkdir API succeeded, resolving temp ID", log::field("job_id", job.id),
                  log::field("temp_id", mkdir.temp_id), log::field("real_id", folder.id));
  {
    std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
    if (!connection) return fail("No DB connection for mkdir finalization");
    KESTRO_TRY(finalize_mkdir_in_db(**connection, job, mkdir.temp_id, folder.id,
                                    {folder.version, folder.created, folder.modified},
                                    app.clock()));
  }
  // Only now that the switch has committed: the other side may look.
  if (processor.upload_notify) processor.upload_notify->notify_one();
  if (std::optional<std::filesystem::path> container = app.app_group_container()) {
    record_resolved_temp(*container,
                         (type == api::ContainerType::Workspace ? "wsf:" : "shf:") + mkdir.temp_id);
  }
  vfs::file_provider::signal_file_provider_changes(app.domain());
  return StepDone{};
}

// The rename of a node; in a share a note cannot be renamed.
Status send_rename(const MutationProcessor& processor, const db::MutationJobRow& job,
                   const std::string& token, api::ContainerType type, const std::string& name) {
  const app::AppHandle& app = processor.app;
  if (type == api::ContainerType::Workspace && is_note(job)) {
    return api::note_update(app.api(), token, job.container_id, job.node_id, name, processor.stop);
  }
  return api::storage_update(app.api(), token, type, job.container_id, job.node_id, name,
                             processor.stop);
}

Result<StepDone> run_rename(const MutationProcessor& processor, const db::MutationJobRow& job,
                            const PayloadRename& rename) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, upload::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  if (type == api::ContainerType::Share && is_note(job)) return fail(notes_not_renamable());
  KESTRO_TRY(send_rename(processor, job, token, type, rename.new_name));
  return StepDone{};
}

Result<StepDone> run_move(const MutationProcessor& processor, const db::MutationJobRow& job,
                          const PayloadMove& move) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, upload::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  KESTRO_TRY(api::storage_move(processor.app.api(), token, type, job.container_id, job.node_id,
                               move.new_parent_id, processor.stop));
  return StepDone{};
}

Result<StepDone> run_rename_and_move(const MutationProcessor& processor,
                                     const db::MutationJobRow& job,
                                     const PayloadRenameAndMove& change) {
  // Refused before anything is sent, so the move is not made alone either.
  if (is_note(job) && job.container_type == "share") return fail(notes_not_renamable());
  KESTRO_ASSIGN_OR_RETURN(std::string token, upload::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  KESTRO_TRY(api::storage_move(processor.app.api(), token, type, job.container_id, job.node_id,
                               change.new_parent_id, processor.stop));
  KESTRO_TRY(send_rename(processor, job, token, type, change.new_name));
  return StepDone{};
}

Result<StepDone> run_delete(const MutationProcessor& processor, const db::MutationJobRow& job) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, upload::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  Status deleted = api::storage_delete(processor.app.api(), token, type, job.container_id,
                                       job.node_id, processor.stop);
  if (!deleted) {
    // A node the service no longer has is what the deletion asked for. It meets a deletion
    // sent again after the application ended before the job stored the service's answer.
    const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(deleted.error());
    if (!api_error || api_error->api_error.code != kCodeNodeNotFound) {
      return fail(std::move(deleted).error());
    }
    KESTRO_LOG_INFO(t, "Node already gone on the service, the deletion is done",
                    log::field("job_id", job.id), log::field("node_id", job.node_id));
  }
  return StepDone{};
}

Result<StepDone> run_transfer(const MutationProcessor& processor, const db::MutationJobRow& job,
                              const PayloadTransfer& transfer) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, upload::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  KESTRO_ASSIGN_OR_RETURN(
      api::TransferResponseData moved,
      api::storage_transfer(processor.app.api(), token, type, job.container_id, job.node_id,
                            transfer.dest_container_id, transfer.dest_parent_id, processor.stop));
  KESTRO_LOG_INFO(t, "Transfer API succeeded", log::field("job_id", job.id),
                  log::field("source_container_type", job.container_type),
                  log::field("source_container_id", job.container_id),
                  log::field("dest_container_type", transfer.dest_container_type),
                  log::field("dest_container_id", transfer.dest_container_id),
                  log::field("new_node_id", moved.node.id), log::field("new_name", moved.node.name),
                  log::field("new_parent", moved.node.parent));
  vfs::file_provider::signal_file_provider_changes(processor.app.domain());
  return StepDone{};
}

Result<StepDone> run_step(const MutationProcessor& processor, const db::MutationJobRow& job,
                          const MutationPayload& payload) {
  return std::visit(
      [&](const auto& p) -> Result<StepDone> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PayloadMkdir>) return run_mkdir(processor, job, p);
        if constexpr (std::is_same_v<P, PayloadRename>) return run_rename(processor, job, p);
        if constexpr (std::is_same_v<P, PayloadMove>) return run_move(processor, job, p);
        if constexpr (std::is_same_v<P, PayloadRenameAndMove>) {
          return run_rename_and_move(processor, job, p);
        }
        if constexpr (std::is_same_v<P, PayloadDelete>) return run_delete(processor, job);
        if constexpr (std::is_same_v<P, PayloadTransfer>) return run_transfer(processor, job, p);
      },
      payload);
}

// The "rename" row of the transfer history; best effort.
void record_rename_history(const app::AppHandle& app, const db::MutationJobRow& job,
                           const std::string& old_name, const std::string& new_name) {
  const bool in_workspace = job.container_type == "workspace";
  const bool in_share = job.container_type == "share";
  sync::NewTransferHistoryEntry entry = sync::build_transfer_history_row(
      "upload", "completed", new_name, 0,
      in_workspace ? std::optional(job.container_id) : std::nullopt,
      in_share ? std::optional(job.container_id) : std::nullopt, std::nullopt, "rename", old_name,
      app.clock());
  if (std::optional<db::PooledConnection> connection = app.state().get_pooled_connection()) {
    if (Result<std::int32_t> inserted = sync::insert_transfer_history_row(**connection, entry);
        !inserted) {
      KESTRO_LOG_WARN(t, "Failed to insert rename transfer history",
                      log::field("error", inserted.error()));
    }
  }
  // Nobody listening is fine: the frontend reads the history when it is shown.
  (void)app.emit_event("transfer-history-changed");
}

}  // namespace

Status process_mutation_job(const MutationProcessor& processor, const db::MutationJobRow& job) {
  KESTRO_ASSIGN_OR_RETURN(MutationPayload payload, parse_mutation_payload(job.payload_json));
  KESTRO_LOG_INFO(t, "Processing mutation job", log::field("job_id", job.id),
                  log::field("mutation_type", job.mutation_type),
                  log::field("container_type", job.container_type),
                  log::field("node_id", job.node_id));
  KESTRO_ASSIGN_OR_RETURN(bool claimed, claim_for_execution(processor.app, job));
  if (!claimed) {
    KESTRO_LOG_INFO(t, "Mutation job changed since it was loaded, left for the next pass",
                    log::field("job_id", job.id));
    return ok();
  }
  if (std::optional<Status> waited = wait_for_dependencies(processor, job, payload)) {
    return *waited;
  }

  Result<StepDone> step = run_step(processor, job, payload);
  if (!step) {
    // An API call aborted by the application's end is no failure of the job: it stays
    // `Executing`, and the next start's recovery makes it `Pending` again.
    if (processor.stop.is_cancelled()) return ok();
    handle_mutation_step_error(processor, job, step.error());
    return ok();
  }

  if (const auto* rename = std::get_if<PayloadRename>(&payload)) {
    record_rename_history(processor.app, job, rename->old_name, rename->new_name);
  } else if (const auto* change = std::get_if<PayloadRenameAndMove>(&payload)) {
    record_rename_history(processor.app, job, change->old_name, change->new_name);
  }
  KESTRO_TRY(transition_mutation_job(processor.app, job, StatePushed{}));
  KESTRO_LOG_INFO(t, "Mutation job pushed, awaiting sync confirmation",
                  log::field("job_id", job.id));
  return ok();
}

}  // namespace kestro::mutations
