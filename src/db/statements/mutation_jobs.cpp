/*
 * Builds the statements that store, pick, claim, update and remove mutation jobs, and converts the
 * status category to and from its column text. A job carries both `state_json` and
 * `status_category`. The selects by status look at the category alone, so writing a new state
 * without its category would not move the job between them. Single-job updates find their row by
 * `id`, and each update also stamps `updated_at` with the caller's `now`.
 */
#include "db/statements/mutation_jobs.h"

#include "db/sql/bind.h"
#include "db/sql/value_list.h"
#include "db/statements/common.h"

namespace kestro::db {
namespace {

constexpr const Table& mutations = kMutationJobsTable;

// Values written and values compared both pass through here, so they are spelled alike.
BindValue category_value(MutationStatusCategory category) { return bind::text(to_text(category)); }

Condition category_is(MutationStatusCategory category) {
  return mutations.eq("status_category", category_value(category));
}

Condition mutation_job_is(std::int32_t id) { return mutations.eq("id", bind::int32(id)); }

}  // namespace

// These words are stored in `status_category`. Changing one would leave existing rows unmatched by
// the conditions below and unreadable by the parser.
std::string_view to_text(MutationStatusCategory category) {
  switch (category) {
    case MutationStatusCategory::Active:
      return "active";
    case MutationStatusCategory::Retrying:
      return "retrying";
    case MutationStatusCategory::Paused:
      return "paused";
    case MutationStatusCategory::Failed:
      return "failed";
    case MutationStatusCategory::Pushed:
      return "pushed";
  }
  // Reached only by a value outside the enumerators listed above.
  return "active";
}

// Searches through `to_text`, so both directions share one spelling. The match is exact: "active"
// parses, "Active" gives nullopt. A new category must be added to this list as well as to the
// switch, or its stored text will not parse.
std::optional<MutationStatusCategory> parse_mutation_status_category(std::string_view text) {
  for (MutationStatusCategory c : {MutationStatusCategory::Active, MutationStatusCategory::Retrying,
                                   MutationStatusCategory::Paused, MutationStatusCategory::Failed,
                                   MutationStatusCategory::Pushed}) {
    if (to_text(c) == text) return c;
  }
  return std::nullopt;
}

// Sets neither `id` nor `retry_count`; both are left to the table.
Insert insert_mutation_job(const MutationJobRecord& job) {
  ValueList v;
  v.text("mutation_type", job.mutation_type)
      .text("container_type", job.container_type)
      .text("container_id", job.container_id)
      .text("node_type", job.node_type)
      .text("node_id", job.node_id)
      .text("payload_json", job.payload_json)
      .text("state_json", job.state_json)
      .text("status_category", to_text(job.status_category))
      .text("created_at", job.created_at)
      .text("updated_at", job.updated_at);
  return mutations.insert(std::move(v));
}

// An active job goes only while its `state_json` equals the pending text exactly; a retrying job
// goes whatever its state. For one node and type, a pending active job and a retrying job are
// deleted, while an active job in another state and paused, failed or pushed jobs remain. The
// state is compared as text, so the same JSON with other spacing would not match.
Delete delete_node_mutation_jobs_of_type(std::string_view node_id, std::string_view mutation_type) {
  return mutations.delete_where(
      all_of(mutations.eq("node_id", bind::text(node_id)),
             mutations.eq("mutation_type", bind::text(mutation_type)),
             any_of(all_of(category_is(MutationStatusCategory::Active),
                           mutations.eq("state_json", bind::text(kPendingStateJson))),
                    category_is(MutationStatusCategory::Retrying))));
}

// Covers every mutation type of the node, and does not look at `state_json`.
Delete delete_node_mutation_jobs_in_status(std::string_view node_id,
                                           MutationStatusCategory category) {
  return mutations.delete_where(
      all_of(mutations.eq("node_id", bind::text(node_id)), category_is(category)));
}

// Leaves out only `Failed` among the five categories. A category added later must be listed here
// to be returned.
Select select_incomplete_mutation_jobs() {
  return mutations.select(kMutationJobColumns)
      .where(any_of(category_is(MutationStatusCategory::Active),
                    category_is(MutationStatusCategory::Retrying),
                    category_is(MutationStatusCategory::Paused),
                    category_is(MutationStatusCategory::Pushed)))
      .order_by("id", Order::Asc);
}

// Returns the lowest ids first, at most `kMutationBatchSize` of them; paused and pushed jobs are
// not picked.
Select select_processable_mutation_jobs() {
  return mutations.select(kMutationJobColumns)
      .where(any_of(category_is(MutationStatusCategory::Active),
                    category_is(MutationStatusCategory::Retrying)))
      .order_by("id", Order::Asc)
      .limit(kMutationBatchSize);
}

// `from_id` is inclusive: after a page that ended with id 41, pass 42 to go on, as 41 would return
// that job again. The range stands outside the `any_of`, so it bounds active and retrying jobs
// alike.
Select select_processable_mutation_jobs_from(std::int32_t from_id, std::int64_t limit) {
  return mutations.select(kMutationJobColumns)
      .where(all_of(any_of(category_is(MutationStatusCategory::Active),
                           category_is(MutationStatusCategory::Retrying)),
                    mutations.ge("id", bind::int32(from_id))))
      .order_by("id", Order::Asc)
      .limit(limit);
}

// Writes the state and its category in one statement, so no reader sees one without the other.
Update update_mutation_job_state(std::string_view state_json, MutationStatusCategory category,
                                 std::string_view now, std::int32_t id) {
  return mutations.update()
      .set("state_json", bind::text(state_json))
      .set("status_category", category_value(category))
      .set("updated_at", bind::text(now))
      .where(mutation_job_is(id));
}

// Writes only if the job still has the node id and payload the caller read. If job 7 was read with
// node "temp_1" and has since been given "n9", a claim with "temp_1" matches no row and changes 0,
// which tells the caller that its copy is out of date. The check and the write are one statement,
// so nothing can come between them. The job's current state and category are not part of the
// condition.
Update claim_mutation_job(std::string_view state_json, MutationStatusCategory category,
                          std::string_view now, std::int32_t id, std::string_view node_id,
                          std::string_view payload_json) {
  return mutations.update()
      .set("state_json", bind::text(state_json))
      .set("status_category", category_value(category))
      .set("updated_at", bind::text(now))
      .where(all_of(mutation_job_is(id), mutations.eq("node_id", bind::text(node_id)),
                    mutations.eq("payload_json", bind::text(payload_json))));
}

// The addition is done in the statement, so the caller need not read the count first.
Update increment_mutation_job_retry_count(std::string_view now, std::int32_t id) {
  return mutations.update()
      .increment("retry_count", bind::int32(1))
      .set("updated_at", bind::text(now))
      .where(mutation_job_is(id));
}

// Moves every job of one category at once and leaves `state_json` as it was. The new category
// comes first; both have the same type, so swapped arguments would still compile.
Update update_mutation_jobs_status_category(MutationStatusCategory new_category,
                                            std::string_view now,
                                            MutationStatusCategory old_category) {
  return mutations.update()
      .set("status_category", category_value(new_category))
      .set("updated_at", bind::text(now))
      .where(category_is(old_category));
}

Select select_container_mutation_jobs_in_status(MutationStatusCategory category,
                                                std::string_view container_type,
                                                std::string_view container_id) {
  return mutations.select(kMutationJobColumns)
      .where(all_of(category_is(category),
                    mutations.eq("container_type", bind::text(container_type)),
                    mutations.eq("container_id", bind::text(container_id))))
      .order_by("id", Order::Asc);
}

// Unlike `select_container_mutation_jobs_in_statuses`, this includes pushed jobs. Type and id are
// both compared, so containers of different types may share an id.
Select select_container_waiting_mutation_jobs(std::string_view container_type,
                                              std::string_view container_id) {
  return mutations.select(kMutationJobColumns)
      .where(all_of(any_of(category_is(MutationStatusCategory::Active),
                           category_is(MutationStatusCategory::Retrying),
                           category_is(MutationStatusCategory::Paused),
                           category_is(MutationStatusCategory::Pushed)),
                    mutations.eq("container_type", bind::text(container_type)),
                    mutations.eq("container_id", bind::text(container_id))))
      .order_by("id", Order::Asc);
}

// Active, retrying and paused jobs only; a pushed job of the container is not returned.
Select select_container_mutation_jobs_in_statuses(std::string_view container_type,
                                                  std::string_view container_id) {
  return mutations.select(kMutationJobColumns)
      .where(all_of(any_of(category_is(MutationStatusCategory::Active),
                           category_is(MutationStatusCategory::Retrying),
                           category_is(MutationStatusCategory::Paused)),
                    mutations.eq("container_type", bind::text(container_type)),
                    mutations.eq("container_id", bind::text(container_id))))
      .order_by("id", Order::Asc);
}

Delete delete_mutation_job(std::int32_t id) { return mutations.delete_where(mutation_job_is(id)); }

// Finds the id in the job's own column or anywhere in its payload text. The payload match is wider
// than the id: LIKE ignores ASCII case and `_` stands for any character, so "temp_1" also finds
// "temp_10" and "tempX1". A caller that needs an exact reference must check the payload itself. An
// empty id gives "%%", which matches every payload that is not NULL.
Select select_mutation_jobs_referencing_node(std::string_view node_id) {
  return mutations.select(kMutationJobColumns)
      .where(any_of(mutations.eq("node_id", bind::text(node_id)),
                    mutations.like("payload_json", bind::text(contains_pattern(node_id)))))
      .order_by("id", Order::Asc);
}

// Changes the column only. Ids inside `payload_json` stay until `update_mutation_job_payload`
// replaces that text, and a claim that still holds the old node id no longer matches.
Update update_mutation_job_node_id(std::string_view node_id, std::string_view now,
                                   std::int32_t id) {
  return mutations.update()
      .set("node_id", bind::text(node_id))
      .set("updated_at", bind::text(now))
      .where(mutation_job_is(id));
}

// Replaces the whole text and leaves state and category alone. A claim made with the previous
// payload then changes no row.
Update update_mutation_job_payload(std::string_view payload_json, std::string_view now,
                                   std::int32_t id) {
  return mutations.update()
      .set("payload_json", bind::text(payload_json))
      .set("updated_at", bind::text(now))
      .where(mutation_job_is(id));
}

}  // namespace kestro::db
