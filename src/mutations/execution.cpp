#include "mutations/execution.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/auth_token.h"
#include "core/log/log.h"
#include "db/helpers/transfer_history_rows.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "jobs/mutations/dependencies.h"
#include "jobs/mutations/temp_id.h"
#include "kestro/api/error.h"
#include "kestro/api/storage/container.h"
#include "kestro/api/storage/folder_list.h"
#include "kestro/api/storage/node_operations.h"
#include "mutations/already_applied.h"
#include "mutations/error_handling.h"
#include "mutations/unconfirmed_sends.h"
#include "path/change_records.h"
#include "vfs/file_provider/signals.h"

namespace kestro::mutations {
namespace {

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
  KESTRO_LOG_DEBUG(kProcessorLogTarget, "Mutation job state transitioned",
                   log::field("job_id", job.id), log::field("new_state", state_json));
  return true;
}

// The job's wait for nodes still to be created (dependencies.h): none when it can be sent now.
// A wait stores `Pending` again; a job that can never be sent is failed, a deletion of a node
// that will never exist is removed.
std::optional<Status> wait_for_dependencies(const MutationProcessor& processor,
                                            const db::MutationJobRow& job,
                                            const MutationPayload& payload) {
  if (temporary_dependencies(job, payload).empty()) return std::nullopt;
  std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
  if (!connection) return Status(fail("No DB connection"));
  Result<DependencyCheck> check = check_temporary_dependencies(**connection, job, payload);
  connection.reset();
  if (!check) {
    KESTRO_LOG_WARN(kProcessorLogTarget, "Failed to look up what a mutation job waits for",
                    log::field("job_id", job.id), log::field("error", check.error()));
    return transition_mutation_job(processor.app, job, StatePending{});
  }
  switch (check->verdict) {
    case DependencyVerdict::Ready:
      return std::nullopt;
    case DependencyVerdict::Wait:
      if (std::holds_alternative<PayloadMkdir>(payload)) {
        KESTRO_LOG_DEBUG(kProcessorLogTarget, "Deferring mkdir: parent is still a temp ID",
                         log::field("job_id", job.id), log::field("parent_id", check->temp_id));
      } else {
        KESTRO_LOG_DEBUG(kProcessorLogTarget, "Deferring mutation: it names a node not yet created",
                         log::field("job_id", job.id), log::field("temp_id", check->temp_id));
      }
      return transition_mutation_job(processor.app, job, StatePending{});
    case DependencyVerdict::NothingToDo: {
      KESTRO_LOG_INFO(kProcessorLogTarget,
                      "Deletion of a node that was never created: nothing to send",
                      log::field("job_id", job.id), log::field("node_id", job.node_id));
      std::optional<db::PooledConnection> c = processor.app.state().get_pooled_connection();
      if (!c) return Status(fail("No DB connection"));
      KESTRO_TRY(db::execute(**c, db::delete_mutation_job(job.id)));
      return ok();
    }
    case DependencyVerdict::Fail:
      KESTRO_LOG_WARN(kProcessorLogTarget, "Mutation names a node that can never be created",
                      log::field("job_id", job.id), log::field("temp_id", check->temp_id));
      return transition_mutation_job(processor.app, job, StateFailed{check->reason});
  }
  return std::nullopt;
}

// After the service made (or already had) the folder: the switch of the temporary id, then
// what waits for it.
Result<StepDone> finish_mkdir(const MutationProcessor& processor, const db::MutationJobRow& job,
                              const PayloadMkdir& mkdir, const api::CreatedFolder& folder) {
  const app::AppHandle& app = processor.app;
  KESTRO_LOG_INFO(kProcessorLogTarget, "Mkdir API succeeded, resolving temp ID",
                  log::field("job_id", job.id), log::field("temp_id", mkdir.temp_id),
                  log::field("real_id", folder.id));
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
    path::record_resolved_temp(
        *container, (job.container_type == "workspace" ? "wsf:" : "shf:") + mkdir.temp_id);
  }
  vfs::file_provider::signal_file_provider_changes(app.domain());
  return StepDone{};
}

Result<StepDone> run_mkdir(const MutationProcessor& processor, const db::MutationJobRow& job,
                           const PayloadMkdir& mkdir) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, app::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  KESTRO_ASSIGN_OR_RETURN(api::CreateFolderResponse created,
                          api::create_folder(processor.app.api(), token, type, job.container_id,
                                             mkdir.parent_id, mkdir.name, processor.stop));
  return finish_mkdir(processor, job, mkdir, created.node);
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
  KESTRO_ASSIGN_OR_RETURN(std::string token, app::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  if (type == api::ContainerType::Share && is_note(job)) return fail(notes_not_renamable());
  KESTRO_TRY(send_rename(processor, job, token, type, rename.new_name));
  return StepDone{};
}

Result<StepDone> run_move(const MutationProcessor& processor, const db::MutationJobRow& job,
                          const PayloadMove& move) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, app::require_auth_token(processor.app));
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
  KESTRO_ASSIGN_OR_RETURN(std::string token, app::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  KESTRO_TRY(api::storage_move(processor.app.api(), token, type, job.container_id, job.node_id,
                               change.new_parent_id, processor.stop));
  KESTRO_TRY(send_rename(processor, job, token, type, change.new_name));
  return StepDone{};
}

Result<StepDone> run_delete(const MutationProcessor& processor, const db::MutationJobRow& job) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, app::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  KESTRO_TRY(api::storage_delete(processor.app.api(), token, type, job.container_id, job.node_id,
                                 processor.stop));
  return StepDone{};
}

Result<StepDone> run_transfer(const MutationProcessor& processor, const db::MutationJobRow& job,
                              const PayloadTransfer& transfer) {
  KESTRO_ASSIGN_OR_RETURN(std::string token, app::require_auth_token(processor.app));
  KESTRO_ASSIGN_OR_RETURN(api::ContainerType type, container_type_of(job));
  KESTRO_ASSIGN_OR_RETURN(
      api::TransferResponseData moved,
      api::storage_transfer(processor.app.api(), token, type, job.container_id, job.node_id,
                            transfer.dest_container_id, transfer.dest_parent_id, processor.stop));
  KESTRO_LOG_INFO(kProcessorLogTarget, "Transfer API succeeded", log::field("job_id", job.id),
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
  db::NewTransferHistoryEntry entry =
      db::build_transfer_history_row("upload", "completed", new_name, 0,
                                     in_workspace ? std::optional(job.container_id) : std::nullopt,
                                     in_share ? std::optional(job.container_id) : std::nullopt,
                                     std::nullopt, "rename", old_name, app.clock());
  if (std::optional<db::PooledConnection> connection = app.state().get_pooled_connection()) {
    if (Result<std::int32_t> inserted = db::insert_transfer_history_row(**connection, entry);
        !inserted) {
      KESTRO_LOG_WARN(kProcessorLogTarget, "Failed to insert rename transfer history",
                      log::field("error", inserted.error()));
    }
  }
  // Nobody listening is fine: the frontend reads the history when it is shown.
  (void)app.emit_event("transfer-history-changed");
}

// Whether a refusal may be the service meeting the job's own earlier effect: any answer of
// the service but the sign-in and billing refusals, which have handling of their own.
bool listing_may_explain(const Error& error) {
  const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(error);
  if (!api_error) return false;
  const std::int64_t code = api_error->api_error.code;
  return !api::billing_error_kind(code) && !api::is_auth_failure_code(code);
}

// What the service's listing says of the job (already_applied.h): its outcome when the change
// is there already (or only its rename is left, which is sent), none when the job is to be
// sent or its failure classified as usual.
std::optional<Result<StepDone>> settle_from_listing(const MutationProcessor& processor,
                                                    const db::MutationJobRow& job,
                                                    const MutationPayload& payload,
                                                    bool after_unknown_send) {
  Result<std::string> token = app::require_auth_token(processor.app);
  if (!token) return std::nullopt;
  AppliedCheck check = check_change_on_service(processor, job, payload, *token, after_unknown_send);
  if (check.verdict == AppliedVerdict::Applied) {
    if (const auto* mkdir = std::get_if<PayloadMkdir>(&payload)) {
      KESTRO_LOG_INFO(kProcessorLogTarget, "Folder already exists on the service, adopting it",
                      log::field("job_id", job.id), log::field("temp_id", mkdir->temp_id),
                      log::field("real_id", check.folder->id));
      return finish_mkdir(processor, job, *mkdir, *check.folder);
    }
    KESTRO_LOG_INFO(kProcessorLogTarget, "The service already shows the mutation, it is done",
                    log::field("job_id", job.id), log::field("mutation_type", job.mutation_type));
    if (std::holds_alternative<PayloadTransfer>(payload)) {
      vfs::file_provider::signal_file_provider_changes(processor.app.domain());
    }
    return Result<StepDone>(StepDone{});
  }
  if (check.verdict == AppliedVerdict::RenameLeft) {
    KESTRO_LOG_INFO(kProcessorLogTarget, "The service already shows the move, sending the rename",
                    log::field("job_id", job.id));
    Result<api::ContainerType> type = container_type_of(job);
    if (!type) return Result<StepDone>(fail(std::move(type).error()));
    const auto& change = std::get<PayloadRenameAndMove>(payload);
    Status renamed = send_rename(processor, job, *token, *type, change.new_name);
    if (!renamed) return Result<StepDone>(fail(std::move(renamed).error()));
    return Result<StepDone>(StepDone{});
  }
  return std::nullopt;
}

// A failed step the listing explains, as its outcome; none when the failure stands.
std::optional<Result<StepDone>> explain_failure(const MutationProcessor& processor,
                                                const db::MutationJobRow& job,
                                                const MutationPayload& payload, bool uncertain,
                                                const Error& error) {
  if (!listing_may_explain(error)) return std::nullopt;
  if (std::holds_alternative<PayloadDelete>(payload)) {
    // No folder to list: a deletion sent again after a send whose outcome is unknown, and now
    // refused for good, is left to the sync, whose next listing of the container confirms it
    // (pending_set.h); a refusal worth retrying is retried.
    const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(error);
    if (!uncertain || !is_non_retryable(*api_error)) return std::nullopt;
    KESTRO_LOG_INFO(kProcessorLogTarget,
                    "Deletion refused after a send whose outcome is unknown, left to the sync",
                    log::field("job_id", job.id), log::field("node_id", job.node_id));
    return Result<StepDone>(StepDone{});
  }
  return settle_from_listing(processor, job, payload, uncertain);
}

// Whether the job's last send has no known outcome (unconfirmed_sends.h); the mark is taken.
// A mark that cannot be read counts as none: the job is sent as usual.
bool take_mark(const app::AppHandle& app, const db::MutationJobRow& job) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return false;
  Result<bool> marked = take_unconfirmed_send(**connection, job);
  if (!marked) {
    KESTRO_LOG_WARN(kProcessorLogTarget,
                    "Failed to read the marks of mutation jobs sent without an answer",
                    log::field("job_id", job.id), log::field("error", marked.error()));
    return false;
  }
  return *marked;
}

void mark_sent_without_answer(const app::AppHandle& app, const db::MutationJobRow& job) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  Status marked = connection ? mark_unconfirmed_send(**connection, job) : fail("No DB connection");
  if (!marked) {
    KESTRO_LOG_WARN(kProcessorLogTarget, "Failed to mark a mutation job sent without an answer",
                    log::field("job_id", job.id), log::field("error", marked.error()));
  }
}

// A change the service refused for good left the local rows as the change made them (a node
// moved or transferred away, renamed, deleted): its container is listed again at once, so that
// the node shows where the service has it instead of waiting for the next cycle.
void show_what_the_service_holds(const app::AppHandle& app, const db::MutationJobRow& job) {
  const auto& sync_container = app.hooks().sync_container;
  if (!sync_container || std::holds_alternative<PayloadMkdir>(
                             parse_mutation_payload(job.payload_json).value_or(PayloadDelete{}))) {
    return;
  }
  Status spawned = app.tasks().spawn("resync after refused change",
                                     [app, sync_container, type = job.container_type,
                                      id = job.container_id] { sync_container(app, type, id); });
  if (!spawned) {
    KESTRO_LOG_WARN(kProcessorLogTarget, "Failed to list the container of a refused change again",
                    log::field("job_id", job.id), log::field("error", spawned.error()));
  }
}

}  // namespace

Result<JobRun> process_mutation_job(const MutationProcessor& processor,
                                    const db::MutationJobRow& job) {
  KESTRO_ASSIGN_OR_RETURN(MutationPayload payload, parse_mutation_payload(job.payload_json));
  KESTRO_LOG_INFO(kProcessorLogTarget, "Processing mutation job", log::field("job_id", job.id),
                  log::field("mutation_type", job.mutation_type),
                  log::field("container_type", job.container_type),
                  log::field("node_id", job.node_id));
  KESTRO_ASSIGN_OR_RETURN(bool claimed, claim_for_execution(processor.app, job));
  if (!claimed) {
    KESTRO_LOG_INFO(kProcessorLogTarget,
                    "Mutation job changed since it was loaded, left for the next pass",
                    log::field("job_id", job.id));
    return JobRun::NotSent;
  }
  if (std::optional<Status> waited = wait_for_dependencies(processor, job, payload)) {
    KESTRO_TRY(*waited);
    return JobRun::NotSent;
  }

  const bool uncertain = take_mark(processor.app, job);
  std::optional<Result<StepDone>> settled;
  if (uncertain)
    settled = settle_from_listing(processor, job, payload, /*after_unknown_send=*/true);
  Result<StepDone> step = settled ? std::move(*settled) : run_step(processor, job, payload);
  if (!step) {
    // An API call aborted by the application's end is no failure of the job: it stays
    // `Executing`, and the next start's recovery makes it `Pending` again.
    if (processor.stop.is_cancelled()) return JobRun::Sent;
    if (std::optional<Result<StepDone>> explained =
            explain_failure(processor, job, payload, uncertain, step.error())) {
      step = std::move(*explained);
    }
  }
  if (!step) {
    if (!api::find_kestro_api_error(step.error())) {
      // No answer of the service: the request may have arrived all the same.
      mark_sent_without_answer(processor.app, job);
    }
    if (handle_mutation_step_error(processor, job, step.error())) {
      show_what_the_service_holds(processor.app, job);
    }
    return JobRun::Sent;
  }

  if (const auto* rename = std::get_if<PayloadRename>(&payload)) {
    record_rename_history(processor.app, job, rename->old_name, rename->new_name);
  } else if (const auto* change = std::get_if<PayloadRenameAndMove>(&payload)) {
    record_rename_history(processor.app, job, change->old_name, change->new_name);
  }
  KESTRO_TRY(transition_mutation_job(processor.app, job, StatePushed{}));
  KESTRO_LOG_INFO(kProcessorLogTarget, "Mutation job pushed, awaiting sync confirmation",
                  log::field("job_id", job.id));
  return JobRun::Sent;
}

}  // namespace kestro::mutations
