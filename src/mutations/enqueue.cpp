#include "mutations/enqueue.h"

#include <cstdint>
#include <string>

#include "core/log/log.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"

namespace kestro::mutations {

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

Status enqueue_delete(db::Connection& connection, std::string_view container_type,
                      std::string_view container_id, std::string_view node_type,
                      std::string_view node_id, const time::Clock& clock) {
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
      return ok();
    }
  }
  const MutationPayload payload = PayloadDelete{};
  return enqueue_mutation(connection, mutation_type_of(payload), container_type, container_id,
                          node_type, node_id, payload, clock);
}

}  // namespace kestro::mutations
