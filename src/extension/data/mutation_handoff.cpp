/*
 * Queues changes to files and folders as mutation jobs and folds a new change into one that is
 * still waiting. Renames and moves go through enqueue_or_merge_mutation, which looks up the node's
 * newest pending job, combines both payloads with merge_mutation_payloads and rewrites the job, or
 * adds a new one when that is not possible. Folder creations and transfers are always added as new
 * jobs, a transfer after first removing jobs queued for the node.
 */
#include "extension/data/mutation_handoff.h"

#include <optional>
#include <string>
#include <variant>

#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/sql/bind.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "jobs/mutations/enqueue.h"

namespace kestro::extension {

namespace {

using namespace mutations;
constexpr const db::Table& t = db::kMutationJobsTable;

db::Condition node_is(std::string_view node_id) { return t.eq("node_id", db::bind::text(node_id)); }
db::Condition category_is(db::MutationStatusCategory category) {
  return t.eq("status_category", db::bind::text(db::to_text(category)));
}

// The queries compare state_json as text, so a job counts as pending only when its stored state
// has exactly these bytes.
const std::string& pending_text() {
  static const std::string text = serialize_mutation_state(StatePending{});
  return text;
}

// Both the state and the category must match, so an active job in another state is not picked for
// merging. The highest id stands for the newest job.
db::Select select_newest_node_mutation_job(std::string_view node_id) {
  return t.select(db::kMutationJobColumns)
      .where(db::all_of(node_is(node_id), t.eq("state_json", db::bind::text(pending_text())),
                        category_is(db::MutationStatusCategory::Active)))
      .order_by("id", db::Order::Desc)
      .limit(1);
}

// The pending state is tested again in the update itself, because the job may have changed state
// since it was selected. In that case no row changes, and the caller can tell from the count.
db::Update update_pending_mutation_job_payload(std::string_view mutation_type,
                                               std::string_view payload_json, std::string_view now,
                                               std::int32_t id) {
  return t.update()
      .set("mutation_type", db::bind::text(mutation_type))
      .set("payload_json", db::bind::text(payload_json))
      .set("updated_at", db::bind::text(now))
      .where(db::all_of(t.eq("id", db::bind::int32(id)),
                        t.eq("state_json", db::bind::text(pending_text()))));
}

// Goes by category alone, whatever the state within it; jobs in other categories, such as failed
// ones, stay.
db::Delete delete_node_mutation_jobs_in_statuses(std::string_view node_id) {
  return t.delete_where(
      db::all_of(node_is(node_id), db::any_of(category_is(db::MutationStatusCategory::Active),
                                              category_is(db::MutationStatusCategory::Retrying),
                                              category_is(db::MutationStatusCategory::Paused))));
}

// The change's fields as one rename-and-move: a pure rename keeps its parents unknown, a pure
// move its names.
struct Change {
  std::optional<std::string> old_name, new_name, old_parent, new_parent;
};

// Folder creations, deletes and transfers have no such form and give an empty result, which stops
// the merge.
std::optional<Change> as_change(const MutationPayload& payload) {
  if (const auto* r = std::get_if<PayloadRename>(&payload))
    return Change{r->old_name, r->new_name, std::nullopt, std::nullopt};
  if (const auto* m = std::get_if<PayloadMove>(&payload))
    return Change{std::nullopt, std::nullopt, m->old_parent_id, m->new_parent_id};
  if (const auto* b = std::get_if<PayloadRenameAndMove>(&payload))
    return Change{b->old_name, b->new_name, b->old_parent_id, b->new_parent_id};
  return std::nullopt;
}

// Needs at least one complete pair, since a change without a new name is taken to be a move.
// as_change yields no change without a pair, and merging only adds to them.
MutationPayload from_change(const Change& c) {
  const bool renamed = c.new_name.has_value();
  const bool moved = c.new_parent.has_value();
  if (renamed && moved)
    return PayloadRenameAndMove{*c.old_name, *c.new_name, *c.old_parent, *c.new_parent};
  if (renamed) return PayloadRename{*c.old_name, *c.new_name};
  return PayloadMove{*c.old_parent, *c.new_parent};
}

}  // namespace

// A queued rename from "a" to "b" followed by a move from P to Q becomes one rename-and-move, "a"
// to "b" and P to Q; a further rename from "b" to "c" makes it "a" to "c". An empty result tells
// the caller to queue the change as a job of its own.
std::optional<MutationPayload> merge_mutation_payloads(const MutationPayload& queued,
                                                       const MutationPayload& change) {
  const std::optional<Change> next = as_change(change);
  if (!next) return std::nullopt;
  // The folder's creation is still waiting, so it is simply created under the newest name and
  // parent. The old values are not needed, and the temporary identifier stays.
  if (const auto* mkdir = std::get_if<PayloadMkdir>(&queued)) {
    PayloadMkdir merged = *mkdir;
    if (next->new_name) merged.name = *next->new_name;
    if (next->new_parent) merged.parent_id = *next->new_parent;
    return merged;
  }
  std::optional<Change> first = as_change(queued);
  if (!first) return std::nullopt;  // a queued delete or transfer
  // The oldest name and parent stay; the newest win.
  if (next->new_name) {
    // Fills the old name only when the queued job was a pure move; otherwise the name from before
    // the first rename must survive, as the intermediate one was never carried out.
    if (!first->old_name) first->old_name = next->old_name;
    first->new_name = next->new_name;
  }
  if (next->new_parent) {
    if (!first->old_parent) first->old_parent = next->old_parent;
    first->new_parent = next->new_parent;
  }
  return from_change(*first);
}

// The job's node is the temporary identifier, so a later rename or move of the new folder finds
// this job and is folded into it.
Status enqueue_mkdir(db::Connection& connection, std::string_view container_type,
                     std::string_view container_id, std::string_view parent_id,
                     std::string_view name, std::string_view temp_id, const time::Clock& clock) {
  const MutationPayload payload =
      PayloadMkdir{std::string(parent_id), std::string(name), std::string(temp_id)};
  return enqueue_mutation(connection, "mkdir", container_type, container_id, "folder", temp_id,
                          payload, clock);
}

Status enqueue_rename(db::Connection& connection, std::string_view container_type,
                      std::string_view container_id, std::string_view node_type,
                      std::string_view node_id, std::string_view old_name,
                      std::string_view new_name, const time::Clock& clock) {
  return enqueue_or_merge_mutation(
      connection, "rename", container_type, container_id, node_type, node_id,
      PayloadRename{std::string(old_name), std::string(new_name)}, clock);
}

Status enqueue_move(db::Connection& connection, std::string_view container_type,
                    std::string_view container_id, std::string_view node_type,
                    std::string_view node_id, std::string_view old_parent_id,
                    std::string_view new_parent_id, const time::Clock& clock) {
  return enqueue_or_merge_mutation(
      connection, "move", container_type, container_id, node_type, node_id,
      PayloadMove{std::string(old_parent_id), std::string(new_parent_id)}, clock);
}

Status enqueue_rename_and_move(db::Connection& connection, std::string_view container_type,
                               std::string_view container_id, std::string_view node_type,
                               std::string_view node_id, std::string_view old_name,
                               std::string_view new_name, std::string_view old_parent_id,
                               std::string_view new_parent_id, const time::Clock& clock) {
  return enqueue_or_merge_mutation(
      connection, "rename_and_move", container_type, container_id, node_type, node_id,
      PayloadRenameAndMove{std::string(old_name), std::string(new_name), std::string(old_parent_id),
                           std::string(new_parent_id)},
      clock);
}

// The given type is used only for a newly added job. A failed look-up is returned as an error and
// nothing is queued.
Status enqueue_or_merge_mutation(db::Connection& connection, std::string_view mutation_type,
                                 std::string_view container_type, std::string_view container_id,
                                 std::string_view node_type, std::string_view node_id,
                                 const MutationPayload& payload, const time::Clock& clock) {
  KESTRO_ASSIGN_OR_RETURN(std::optional<db::Row> row,
                          db::load_first(connection, select_newest_node_mutation_job(node_id)));
  if (row) {
    auto queued_job = db::decode_mutation_job_row(*row);
    std::optional<MutationPayload> merged;
    // A queued job that cannot be decoded or parsed is no error: it is left as it is and the
    // change becomes a separate job.
    if (queued_job) {
      if (auto queued = parse_mutation_payload(queued_job->payload_json); queued)
        merged = merge_mutation_payloads(*queued, payload);
    }
    if (merged) {
      // The type is taken from the merged payload because it can differ from both inputs: a rename
      // and a move give a rename-and-move, and a rename of a waiting folder creation stays a
      // creation.
      KESTRO_ASSIGN_OR_RETURN(
          std::int64_t changed,
          db::execute(connection,
                      update_pending_mutation_job_payload(
                          mutation_type_of(*merged), serialize_mutation_payload(*merged),
                          mutation_job_time(clock), queued_job->id)));
      // Zero rows means that the job is no longer pending, so the change must not be lost and is
      // queued below.
      if (changed > 0) return ok();
    }
  }
  return enqueue_mutation(connection, mutation_type, container_type, container_id, node_type,
                          node_id, payload, clock);
}

// The removal runs before the insert, so it cannot take the new transfer job with it. The payload
// carries the node's name and its source parent along with the destination.
Status enqueue_transfer(db::Connection& connection, std::string_view container_type,
                        std::string_view container_id, std::string_view node_type,
                        std::string_view node_id, std::string_view node_name,
                        std::string_view source_parent_id, std::string_view dest_container_type,
                        std::string_view dest_container_id, std::string_view dest_parent_id,
                        const time::Clock& clock) {
  // Best effort: a stale queued job left behind is superseded by the transfer at the service.
  (void)db::execute(connection, delete_node_mutation_jobs_in_statuses(node_id));
  const MutationPayload payload = PayloadTransfer{
      std::string(dest_container_type), std::string(dest_container_id), std::string(dest_parent_id),
      std::string(node_name), std::string(source_parent_id)};
  return enqueue_mutation(connection, "transfer", container_type, container_id, node_type, node_id,
                          payload, clock);
}

}  // namespace kestro::extension
