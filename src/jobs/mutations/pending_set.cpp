/*
 * Reconciles the change jobs of one container with what the service lists for it. load_pending_set
 * turns the job rows into lookup tables, the pushed jobs first and then the queued ones. For a
 * listed node, observe_listed_node picks which version to keep and records the outcome;
 * sweep_protected_nodes then tells which nodes to spare, and confirm_pushed_mutations finishes by
 * deleting settled jobs and failing refuted deletions. Both rely on the recorded outcomes, so they
 * belong after the listing. Each recorded list has its own mutex, while the loaded tables are read
 * without a lock and must stay unchanged meanwhile.
 */
#include "jobs/mutations/pending_set.h"

#include <algorithm>
#include <type_traits>

#include "core/log/log.h"
#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "jobs/mutations/state.h"

namespace kestro::mutations {
namespace {

// A failed load counts as no rows: the node sync then honours fewer jobs, and the next run
// loads them again.
std::vector<db::MutationJobRow> load_jobs(db::Connection& connection, const db::Select& select) {
  Result<std::vector<db::MutationJobRow>> rows =
      db::load_all_records(connection, select, db::decode_mutation_job_row);
  return rows ? std::move(*rows) : std::vector<db::MutationJobRow>();
}

// A parent as the node sync compares it: the rows of a container's top level store the
// container's identifier, where the jobs name the top "root".
std::string stored_parent(const std::string& job_parent, const std::string& container_id) {
  // In container c1, "root" becomes "c1" and a folder f2 stays "f2". Without this a finished move
  // to the top would compare "root" with "c1" and look undone.
  return job_parent == "root" ? container_id : job_parent;
}

// The entry a payload gives, or none (Mkdir).
std::optional<PendingEntry> entry_of(const MutationPayload& payload, std::int32_t job_id,
                                     const std::string& container_id) {
  // A field left unset means the job does not touch that part, which compare_listed_node counts as
  // done. A transfer is treated like a deletion, since both should take the node out of this
  // container's listing.
  return std::visit(
      [&](const auto& p) -> std::optional<PendingEntry> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PayloadRename>) {
          PendingChange change;
          change.new_name = p.new_name;
          change.old_name = p.old_name;
          change.job_id = job_id;
          return change;
        } else if constexpr (std::is_same_v<P, PayloadMove>) {
          PendingChange change;
          change.new_parent_id = stored_parent(p.new_parent_id, container_id);
          change.old_parent_id = stored_parent(p.old_parent_id, container_id);
          change.job_id = job_id;
          return change;
        } else if constexpr (std::is_same_v<P, PayloadRenameAndMove>) {
          return PendingChange{.new_name = p.new_name,
                               .new_parent_id = stored_parent(p.new_parent_id, container_id),
                               .old_name = p.old_name,
                               .old_parent_id = stored_parent(p.old_parent_id, container_id),
                               .job_id = job_id};
        } else if constexpr (std::is_same_v<P, PayloadDelete> ||
                             std::is_same_v<P, PayloadTransfer>) {
          return PendingRemoval{};
        } else {
          return std::nullopt;
        }
      },
      payload);
}

void add_pushed_job(PendingJobs& jobs, const db::MutationJobRow& row) {
  Result<MutationState> state = parse_mutation_state(row.state_json);
  // The parsed state must say pushed too. A row that cannot be read here or just below is left out
  // entirely and stays in the database.
  if (!state || !std::holds_alternative<StatePushed>(*state)) return;
  Result<MutationPayload> payload = parse_mutation_payload(row.payload_json);
  if (!payload) return;
  jobs.protected_nodes.insert(row.node_id);
  if (std::holds_alternative<PayloadMkdir>(*payload)) {
    // An unresolved folder stays protected: the service lists it under another identifier.
    if (!is_temporary_identifier(row.node_id)) {
      // A resolved folder is listed under its own identifier, so it needs no protection, and its
      // job only waits for a complete listing.
      jobs.protected_nodes.erase(row.node_id);
      jobs.pushed_mkdirs.push_back(row.id);
    }
    return;
  }
  std::optional<PendingEntry> entry = entry_of(*payload, row.id, row.container_id);
  if (!entry) return;
  if (std::holds_alternative<PendingRemoval>(*entry)) {
    jobs.pushed_removals.push_back(PushedRemoval{row.id, row.node_id});
  } else {
    jobs.pushed_changes.push_back(row.id);
  }
  // Only a deletion can be refuted. A transferred node that is still listed is kept removed and
  // its job stays pushed.
  if (std::holds_alternative<PayloadDelete>(*payload)) {
    jobs.pushed_deletions.insert_or_assign(row.node_id, row.id);
  } else {
    jobs.pushed_deletions.erase(row.node_id);  // a newer pushed job holds the entry
  }
  // Among the pushed rows the last one wins, while pushed_removals and pushed_changes keep the
  // older jobs of the node too, so that each can be settled.
  jobs.entries.insert_or_assign(row.node_id, std::move(*entry));
}

// Protection comes before parsing, so a node with an unreadable payload is still spared. The entry
// is only filled when empty: a pushed job keeps it, and among queued rows the first one does, the
// reverse of add_pushed_job.
void add_queued_job(PendingJobs& jobs, const db::MutationJobRow& row) {
  jobs.protected_nodes.insert(row.node_id);
  jobs.queued_nodes.insert(row.node_id);
  if (jobs.entries.contains(row.node_id)) return;
  Result<MutationPayload> payload = parse_mutation_payload(row.payload_json);
  if (!payload) return;
  if (std::optional<PendingEntry> entry = entry_of(*payload, row.id, row.container_id)) {
    jobs.entries.emplace(row.node_id, std::move(*entry));
  }
}

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

const std::string& node_of(const PendingSet& set, std::int32_t job_id) {
  static const std::string none;
  for (const auto& [node, id] : set.pushed_deletions) {
    if (id == job_id) return node;
  }
  return none;
}

// A deletion the service accepted but did not carry out ends `Failed`; its node was written
// from the listing, so it shows again.
void fail_refuted_deletions(PendingSet& set, db::Connection& connection) {
  const MutationState failed =
      StateFailed{"The service still lists the node after accepting its deletion"};
  const std::string state_json = serialize_mutation_state(failed);
  for (std::int32_t id : set.refuted_deletions()) {
    KESTRO_LOG_WARN(kPendingSetLogTarget,
                    "Deletion not carried out by the service, the node is listed again",
                    log::field("job_id", id), log::field("node_id", node_of(set, id)));
    Result<std::int64_t> stored = db::execute(
        connection, db::update_mutation_job_state(state_json, mutation_status_category(failed),
                                                  mutation_job_time(), id));
    if (!stored) {
      KESTRO_LOG_ERROR(kPendingSetLogTarget, "Failed to mark a refuted deletion failed",
                       log::field("job_id", id), log::field("error", stored.error()));
    }
  }
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording. The three getters below work alike.
std::set<std::string> PendingSet::seen_nodes() const {
  std::lock_guard lock(seen_mutex_);
  return seen_nodes_;
}

std::vector<std::int32_t> PendingSet::confirmed_jobs() const {
  std::lock_guard lock(confirmed_mutex_);
  return confirmed_jobs_;
}

std::vector<std::int32_t> PendingSet::conflicted_jobs() const {
  std::lock_guard lock(conflicted_mutex_);
  return conflicted_jobs_;
}

std::vector<std::int32_t> PendingSet::refuted_deletions() const {
  std::lock_guard lock(refuted_mutex_);
  return refuted_deletions_;
}

// The order matters: a resolved pushed Mkdir takes its node out of protected_nodes, and a queued
// job of the same node has to put it back afterwards.
PendingSet load_pending_set(db::Connection& connection, std::string_view container_type,
                            std::string_view container_id) {
  PendingJobs jobs;
  for (const db::MutationJobRow& row : load_jobs(
           connection, db::select_container_mutation_jobs_in_status(
                           db::MutationStatusCategory::Pushed, container_type, container_id))) {
    add_pushed_job(jobs, row);
  }
  for (const db::MutationJobRow& row :
       load_jobs(connection,
                 db::select_container_mutation_jobs_in_statuses(container_type, container_id))) {
    add_queued_job(jobs, row);
  }
  return PendingSet(std::move(jobs));
}

const PendingEntry* find_pending_job_for_node(const PendingSet& set, std::string_view node_id) {
  auto it = set.entries.find(std::string(node_id));
  return it == set.entries.end() ? nullptr : &it->second;
}

void mark_node_seen(PendingSet& set, std::string_view node_id) {
  std::lock_guard lock(set.seen_mutex_);
  set.seen_nodes_.emplace(node_id);
}

void mark_job_confirmed(PendingSet& set, std::int32_t job_id) {
  std::lock_guard lock(set.confirmed_mutex_);
  set.confirmed_jobs_.push_back(job_id);
}

void mark_job_conflicted(PendingSet& set, std::int32_t job_id) {
  std::lock_guard lock(set.conflicted_mutex_);
  set.conflicted_jobs_.push_back(job_id);
}

bool refute_pushed_deletion(PendingSet& set, std::string_view node_id) {
  const auto found = set.pushed_deletions.find(std::string(node_id));
  if (found == set.pushed_deletions.end()) return false;
  // Marking the node seen keeps confirm_pushed_mutations from taking the deletion as carried out
  // and deleting the job that it has just marked Failed.
  mark_node_seen(set, node_id);
  std::lock_guard lock(set.refuted_mutex_);
  set.refuted_deletions_.push_back(found->second);
  return true;
}

ListingComparison compare_listed_node(const PendingChange& change, std::string_view listed_name,
                                      std::string_view listed_parent_id) {
  const bool name_done = !change.new_name || *change.new_name == listed_name;
  const bool parent_done = !change.new_parent_id || *change.new_parent_id == listed_parent_id;
  if (name_done && parent_done) return ListingComparison::Confirmed;
  // A conflict needs a listed value that is neither the old nor the new one. For a rename from a
  // to b, a listed b is Confirmed, a is Unchanged and c is Conflicted. For a rename and move, b in
  // the old folder is Unchanged, as only half is done. With no old value on record that part
  // cannot conflict.
  const bool other_name = change.new_name && change.old_name && *change.new_name != listed_name &&
                          *change.old_name != listed_name;
  const bool other_parent = change.new_parent_id && change.old_parent_id &&
                            *change.new_parent_id != listed_parent_id &&
                            *change.old_parent_id != listed_parent_id;
  if (other_name || other_parent) return ListingComparison::Conflicted;
  return ListingComparison::Unchanged;
}

ListedNodeAction observe_listed_node(PendingSet& set, std::string_view node_id,
                                     std::string_view listed_name,
                                     std::string_view listed_parent_id) {
  const PendingEntry* entry = find_pending_job_for_node(set, node_id);
  if (entry == nullptr) return ListedNodeAction::NotPending;
  const auto* change = std::get_if<PendingChange>(entry);
  if (change == nullptr) {
    // Refutation is tried first because only a pushed deletion was accepted by the service. A
    // queued removal or a transfer is recorded as seen instead, so its job is not taken for
    // finished.
    if (refute_pushed_deletion(set, node_id)) return ListedNodeAction::TakeService;
    mark_node_seen(set, node_id);
    return ListedNodeAction::KeepRemoved;
  }
  switch (compare_listed_node(*change, listed_name, listed_parent_id)) {
    case ListingComparison::Confirmed:
      mark_job_confirmed(set, change->job_id);
      return ListedNodeAction::TakeService;
    case ListingComparison::Conflicted:
      // The service's version wins, and the job is dropped later like a confirmed one.
      mark_job_conflicted(set, change->job_id);
      return ListedNodeAction::TakeService;
    case ListingComparison::Unchanged:
      break;
  }
  return ListedNodeAction::KeepLocal;
}

std::vector<std::string> sweep_protected_nodes(const PendingSet& set) {
  std::set<std::string> kept = set.protected_nodes;
  const std::set<std::string> seen = set.seen_nodes();
  for (const PushedRemoval& removal : set.pushed_removals) {
    // A node is let go only when it was not listed, has no queued job and its entry is still a
    // removal. After a pushed deletion followed by a pushed rename the entry is a change, so the
    // node is kept. Not being listed means something only once the whole listing was observed.
    if (seen.contains(removal.node_id) || set.queued_nodes.contains(removal.node_id)) continue;
    const PendingEntry* entry = find_pending_job_for_node(set, removal.node_id);
    if (entry != nullptr && std::holds_alternative<PendingRemoval>(*entry)) {
      kept.erase(removal.node_id);
    }
  }
  return {kept.begin(), kept.end()};
}

void confirm_pushed_mutations(PendingSet& set, db::Connection& connection, bool complete) {
  // Lock order: confirmed, conflicted, seen (the last only while scanning the removals).
  std::lock_guard confirmed_lock(set.confirmed_mutex_);
  std::lock_guard conflicted_lock(set.conflicted_mutex_);
  std::vector<std::int32_t> to_delete = set.confirmed_jobs_;
  to_delete.insert(to_delete.end(), set.conflicted_jobs_.begin(), set.conflicted_jobs_.end());

  // A partial listing proves only what it showed. Absence counts as evidence only in a complete
  // one, so the removals and folders below wait for that.
  if (complete) {
    for (std::int32_t id : set.pushed_changes) {
      if (contains(set.confirmed_jobs_, id) || contains(set.conflicted_jobs_, id)) continue;
      KESTRO_LOG_INFO(kPendingSetLogTarget,
                      "Auto-confirming rename/move job: node not seen in server listing",
                      log::field("job_id", id));
      to_delete.push_back(id);
    }
    {
      std::lock_guard seen_lock(set.seen_mutex_);
      for (const PushedRemoval& removal : set.pushed_removals) {
        if (!set.seen_nodes_.contains(removal.node_id)) to_delete.push_back(removal.job_id);
      }
    }
    // add_pushed_job puts only resolved folders here, so a Mkdir still under a temporary
    // identifier keeps its job.
    to_delete.insert(to_delete.end(), set.pushed_mkdirs.begin(), set.pushed_mkdirs.end());
  }

  // Runs for partial listings too, as seeing the node is proof enough. It takes the refuted mutex
  // while the two locks above are held, so code holding that mutex must not ask for either of
  // them.
  fail_refuted_deletions(set, connection);

  // An id recorded twice is deleted twice; the second delete changes nothing.
  for (std::int32_t id : to_delete) {
    Result<std::int64_t> deleted = db::execute(connection, db::delete_mutation_job(id));
    if (!deleted) {
      KESTRO_LOG_ERROR(kPendingSetLogTarget, "Failed to delete confirmed mutation job",
                       log::field("job_id", id), log::field("error", deleted.error()));
      continue;
    }
    KESTRO_LOG_INFO(kPendingSetLogTarget, "Confirmed and deleted pushed mutation job",
                    log::field("job_id", id));
  }
}

// A share's top folder has the share's own identifier: folder s1 of share s1 gives "share:s1", and
// folder f2 gives "shf:f2".
std::string share_folder_identifier(std::string_view share_id, std::string_view folder_id) {
  if (folder_id == share_id) return "share:" + std::string(share_id);
  return "shf:" + std::string(folder_id);
}

}  // namespace kestro::mutations
