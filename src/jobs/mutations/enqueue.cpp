#include "jobs/mutations/enqueue.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/upload_jobs.h"
#include "jobs/mutations/temp_id.h"
#include "jobs/upload/file_creation.h"

namespace kestro::mutations {
namespace {

// The new file's edits: upload jobs that replace its contents and wait for its identifier.
// They can never be sent once the file is gone. Their staged copies are added to `released`.
Status drop_waiting_edits(db::Connection& connection, std::string_view temp_id,
                          std::vector<std::string>& released) {
  KESTRO_ASSIGN_OR_RETURN(const std::vector<db::UploadJobRow> edits,
                          load_upload_jobs_targeting(connection, temp_id));
  for (const db::UploadJobRow& edit : edits) {
    KESTRO_TRY(db::execute(connection, db::delete_upload_job(edit.id)));
    released.push_back(edit.temp_file_path);
  }
  return ok();
}

// The queued changes of a node that will never exist.
Status drop_queued_changes(db::Connection& connection, std::string_view node_id) {
  for (db::MutationStatusCategory category :
       {db::MutationStatusCategory::Active, db::MutationStatusCategory::Retrying,
        db::MutationStatusCategory::Paused}) {
    KESTRO_TRY(db::execute(connection, db::delete_node_mutation_jobs_in_status(node_id, category)));
  }
  return ok();
}

}  // namespace

Result<bool> has_queued_changes(db::Connection& connection, std::string_view node_id) {
  KESTRO_ASSIGN_OR_RETURN(
      const std::vector<db::MutationJobRow> jobs,
      db::load_all_records(connection, db::select_mutation_jobs_referencing_node(node_id),
                           db::decode_mutation_job_row));
  return std::ranges::any_of(jobs, [&](const db::MutationJobRow& job) {
    return job.node_id == node_id &&
           job.status_category != db::to_text(db::MutationStatusCategory::Failed);
  });
}

Result<std::int64_t> delete_pushed_jobs_for_node(db::Connection& connection,
                                                 std::string_view node_id) {
  return db::execute(connection, db::delete_node_mutation_jobs_in_status(
                                     node_id, db::MutationStatusCategory::Pushed));
}

Result<std::int64_t> execute_insert_mutation_job(db::Connection& connection,
                                                 const db::MutationJobRecord& job) {
  return db::execute(connection, db::insert_mutation_job(job));
}

Status enqueue_mutation(db::Connection& connection, std::string_view mutation_type,
                        std::string_view container_type, std::string_view container_id,
                        std::string_view node_type, std::string_view node_id,
                        const MutationPayload& payload, const time::Clock& clock) {
  Result<std::int64_t> superseded = delete_pushed_jobs_for_node(connection, node_id);
  // Deliberately ignored on failure: a stale pushed job only waits for its confirmation, and
  // losing the user's new change would be worse.
  if (superseded && *superseded > 0) {
    KESTRO_LOG_INFO(kEnqueueLogTarget, "Deleted superseded pushed mutation jobs before new insert",
                    log::field("node_id", node_id), log::field("count", *superseded));
  }

  const std::string now = mutation_job_time(clock);
  db::MutationJobRecord job{
      .mutation_type = std::string(mutation_type),
      .container_type = std::string(container_type),
      .container_id = std::string(container_id),
      .node_type = std::string(node_type),
      .node_id = std::string(node_id),
      .payload_json = serialize_mutation_payload(payload),
      .state_json = serialize_mutation_state(StatePending{}),
      .status_category = db::MutationStatusCategory::Active,
      .created_at = now,
      .updated_at = now,
  };
  KESTRO_TRY(execute_insert_mutation_job(connection, job));
  KESTRO_LOG_INFO(
      kEnqueueLogTarget, "Enqueued mutation job", log::field("mutation_type", mutation_type),
      log::field("container_type", container_type), log::field("container_id", container_id),
      log::field("node_type", node_type), log::field("node_id", node_id));
  return ok();
}

Result<QueuedDelete> enqueue_delete(db::Connection& connection, std::string_view container_type,
                                    std::string_view container_id, std::string_view node_type,
                                    std::string_view node_id, const time::Clock& clock) {
  QueuedDelete outcome;
  if (is_temporary_identifier(node_id)) {
    // A creation that is pending or retrying has not reached the service, so the two cancel
    // out. One that is being sent (Executing) is left to finish: the delete queued below names
    // the temporary id, which the creation's resolution rewrites. A paused or failed creation
    // is left alone too (it may still be sent later).
    KESTRO_ASSIGN_OR_RETURN(
        std::int64_t cancelled,
        db::execute(connection, db::delete_node_mutation_jobs_of_type(
                                    node_id, mutation_type_of(PayloadMkdir{}))));
    if (cancelled > 0) {
      KESTRO_LOG_INFO(kEnqueueLogTarget, "Cancelled pending mkdir instead of enqueuing delete",
                      log::field("node_id", node_id));
      return outcome;
    }
    if (node_type == "file") {
      // Likewise a new file whose upload has not started. One that has started is deleted once
      // its upload has created it (the upload carries the Delete to the new identifier).
      KESTRO_ASSIGN_OR_RETURN(outcome.released_staged_copies,
                              upload::cancel_unsent_file_creation(connection, node_id));
      const bool creation_cancelled = !outcome.released_staged_copies.empty();
      KESTRO_TRY(drop_waiting_edits(connection, node_id, outcome.released_staged_copies));
      if (creation_cancelled) {
        KESTRO_TRY(drop_queued_changes(connection, node_id));
        KESTRO_LOG_INFO(kEnqueueLogTarget,
                        "Cancelled unsent upload of a new file instead of enqueuing delete",
                        log::field("node_id", node_id));
        return outcome;
      }
    }
  }
  const MutationPayload payload = PayloadDelete{};
  KESTRO_TRY(enqueue_mutation(connection, mutation_type_of(payload), container_type, container_id,
                              node_type, node_id, payload, clock));
  outcome.queued = true;
  return outcome;
}

}  // namespace kestro::mutations
