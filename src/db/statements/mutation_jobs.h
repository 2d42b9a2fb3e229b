// The statements on `mutation_jobs`, the queue of remote changes (folder creations, renames, moves,
// deletions, transfers) that wait to be carried out on the service, or that were carried out and
// wait for a sync to confirm them.
//
// Each function only builds its statement: pure, callable from any thread, never failing; run it
// with run.h. `now` is the current time in the offset form. Every select orders by id, oldest job
// first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"

namespace kestro::db {

inline constexpr Table kMutationJobsTable{"mutation_jobs"};

// Every column in table order (the columns of a `MutationJobRow`).
inline constexpr std::array<std::string_view, 14> kMutationJobColumns = {
    "id",          "mutation_type", "container_type", "container_id",    "node_type",
    "node_id",     "payload_json",  "state_json",     "status_category", "retry_count",
    "max_retries", "error_message", "created_at",     "updated_at"};

// The values of `status_category`.
enum class MutationStatusCategory { Active, Retrying, Paused, Failed, Pushed };

// "active", "retrying", "paused", "failed", "pushed".
std::string_view to_text(MutationStatusCategory category);
// The category of a stored text; none for any other text.
std::optional<MutationStatusCategory> parse_mutation_status_category(std::string_view text);

// The stored `state_json` of a job waiting to be sent (the JSON string "Pending", quotes included).
inline constexpr std::string_view kPendingStateJson = "\"Pending\"";

// How many jobs one processor pass takes.
inline constexpr std::int64_t kMutationBatchSize = 20;

// The ten values `insert_mutation_job` writes; none is ever absent. `max_retries` and
// `error_message` keep their defaults.
struct MutationJobRecord {
  std::string
      mutation_type{};  // "mkdir", "rename", "move", "rename_and_move", "delete", "transfer"
  std::string container_type{};  // "workspace" or "share"
  std::string container_id{};
  std::string node_type{};  // "file" or "folder"
  std::string node_id{};
  std::string payload_json{};
  std::string state_json{};
  MutationStatusCategory status_category = MutationStatusCategory::Active;
  std::string created_at{};  // offset form; the same text as updated_at
  std::string updated_at{};
};

Insert insert_mutation_job(const MutationJobRecord& job);
// The node's jobs of that type that were not sent yet: active in state "Pending", or retrying.
// A job that is being sent (active in state "Executing") stays.
Delete delete_node_mutation_jobs_of_type(std::string_view node_id, std::string_view mutation_type);
Delete delete_node_mutation_jobs_in_status(std::string_view node_id,
                                           MutationStatusCategory category);
// Every active, retrying, paused or pushed `MutationJobRow`.
Select select_incomplete_mutation_jobs();
// The oldest active or retrying jobs, at most `kMutationBatchSize`.
Select select_processable_mutation_jobs();
// The active or retrying jobs whose id is at least `from_id`, at most `limit`, in id order: a
// pass pages through them when jobs it holds back stand before those it may send.
Select select_processable_mutation_jobs_from(std::int32_t from_id, std::int64_t limit);
Update update_mutation_job_state(std::string_view state_json, MutationStatusCategory category,
                                 std::string_view now, std::int32_t id);
// `update_mutation_job_state` of a job only while its node and payload are still those the
// caller loaded: the changed-row count tells whether the job is still the one to send (0 when
// it was deleted, merged or rewritten since).
Update claim_mutation_job(std::string_view state_json, MutationStatusCategory category,
                          std::string_view now, std::int32_t id, std::string_view node_id,
                          std::string_view payload_json);
// retry_count + 1, counted by the database.
Update increment_mutation_job_retry_count(std::string_view now, std::int32_t id);
// Moves every job of `old_category` to `new_category`, leaving `state_json` as it is.
Update update_mutation_jobs_status_category(MutationStatusCategory new_category,
                                            std::string_view now,
                                            MutationStatusCategory old_category);
// The container's jobs of one category.
Select select_container_mutation_jobs_in_status(MutationStatusCategory category,
                                                std::string_view container_type,
                                                std::string_view container_id);
// The container's jobs not sent yet (active, retrying or paused).
Select select_container_mutation_jobs_in_statuses(std::string_view container_type,
                                                  std::string_view container_id);
// The container's jobs that still wait for the service or for a sync's confirmation (active,
// retrying, paused or pushed), oldest first.
Select select_container_waiting_mutation_jobs(std::string_view container_type,
                                              std::string_view container_id);
Delete delete_mutation_job(std::int32_t id);
// The jobs whose node_id is `node_id` or whose payload_json is LIKE "%<node_id>%". LIKE's "_"
// and letter case rules apply, so callers re-check the rows exactly.
Select select_mutation_jobs_referencing_node(std::string_view node_id);
Update update_mutation_job_node_id(std::string_view node_id, std::string_view now, std::int32_t id);
Update update_mutation_job_payload(std::string_view payload_json, std::string_view now,
                                   std::int32_t id);

}  // namespace kestro::db
