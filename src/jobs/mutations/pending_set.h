// What one node sync of one container (a workspace or a share) must honour of that container's
// queued and pushed mutation jobs, and what it observed about them.
//
// `load_pending_set` fills the loaded part once, before the walk: which nodes the stale-row
// sweep must keep (`protected_nodes`), which change stands for each node (`entries`) and the
// pushed jobs that a pass can settle. During the walk the node sync looks nodes up
// (`find_pending_job_for_node`, or `observe_listed_node` for the whole comparison) and records
// what it saw; after it, `confirm_pushed_mutations` deletes the settled jobs.
//
// Threads: the loaded fields never change after loading and may be read from any thread; the
// three recorded collections each have their own mutex, so several threads may record at once.
// `confirm_pushed_mutations` runs once, after the recording is over. Nothing here fails: a
// failed load counts as no jobs and a failed delete is logged (target
// "kestro_desktop_lib::mutations::pending_set").
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/sqlite/connection.h"

namespace kestro::mutations {

inline constexpr std::string_view kPendingSetLogTarget =
    "kestro_desktop_lib::mutations::pending_set";

// The node is leaving the container (a Delete or Transfer job): the listing must not bring it
// back.
struct PendingRemoval {
  friend bool operator==(const PendingRemoval&, const PendingRemoval&) = default;
};

// A rename and/or move of the node: Rename fills the names, Move the parents, RenameAndMove all
// four. Parents are as the rows store them: a job's "root" (the container's top) is the
// container's identifier here.
struct PendingChange {
  std::optional<std::string> new_name;
  std::optional<std::string> new_parent_id;
  std::optional<std::string> old_name;
  std::optional<std::string> old_parent_id;
  std::int32_t job_id = 0;
  friend bool operator==(const PendingChange&, const PendingChange&) = default;
};

using PendingEntry = std::variant<PendingRemoval, PendingChange>;

struct PushedRemoval {
  std::int32_t job_id = 0;
  std::string node_id;
  friend bool operator==(const PushedRemoval&, const PushedRemoval&) = default;
};

// The loaded part of a `PendingSet`: a plain, movable value.
struct PendingJobs {
  std::vector<PushedRemoval> pushed_removals;  // every pushed Delete and Transfer
  std::vector<std::int32_t> pushed_mkdirs;     // pushed Mkdir jobs of resolved folders
  std::vector<std::int32_t> pushed_changes;    // pushed Rename, Move, RenameAndMove
  std::map<std::string, PendingEntry> entries;
  std::set<std::string> protected_nodes;
  // The nodes with an active, retrying or paused job.
  std::set<std::string> queued_nodes;
  // The nodes whose entry a pushed Delete holds, with that job's id: the service accepted
  // their deletion before the walk began.
  std::map<std::string, std::int32_t> pushed_deletions;
};

class PendingSet : public PendingJobs {
 public:
  explicit PendingSet(PendingJobs loaded = {}) : PendingJobs(std::move(loaded)) {}
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;

  // Snapshots of the recorded collections (for diagnostics and tests).
  std::set<std::string> seen_nodes() const;
  std::vector<std::int32_t> confirmed_jobs() const;
  std::vector<std::int32_t> conflicted_jobs() const;
  std::vector<std::int32_t> refuted_deletions() const;

 private:
  friend void mark_node_seen(PendingSet& set, std::string_view node_id);
  friend void mark_job_confirmed(PendingSet& set, std::int32_t job_id);
  friend void mark_job_conflicted(PendingSet& set, std::int32_t job_id);
  friend bool refute_pushed_deletion(PendingSet& set, std::string_view node_id);
  friend void confirm_pushed_mutations(PendingSet& set, db::Connection& connection, bool complete);

  mutable std::mutex seen_mutex_;
  std::set<std::string> seen_nodes_;  // nodes with a Removal entry that the service still lists
  mutable std::mutex confirmed_mutex_;
  std::vector<std::int32_t> confirmed_jobs_;  // the service already shows the change
  mutable std::mutex conflicted_mutex_;
  std::vector<std::int32_t> conflicted_jobs_;  // the service changed the node another way
  mutable std::mutex refuted_mutex_;
  std::vector<std::int32_t> refuted_deletions_;  // pushed deletions whose node is still listed
};

// Reads the container's pushed jobs, then its active, retrying and paused ones (each group in
// job order): the newest pushed job of a node decides its entry, else its oldest queued one.
// Unreadable rows and failed loads are left out without a log.
PendingSet load_pending_set(db::Connection& connection, std::string_view container_type,
                            std::string_view container_id);

// The node's entry, or null.
const PendingEntry* find_pending_job_for_node(const PendingSet& set, std::string_view node_id);

void mark_node_seen(PendingSet& set, std::string_view node_id);
void mark_job_confirmed(PendingSet& set, std::int32_t job_id);
void mark_job_conflicted(PendingSet& set, std::int32_t job_id);

// For a listed node whose entry is a pushed Delete: the service still lists a node whose
// deletion it accepted before the walk began, so the deletion did not take. Records the job
// (the confirmation ends it `Failed`) and the node as seen, and answers true: the node sync
// then writes the node as listed, so that it shows again. False for every other node.
bool refute_pushed_deletion(PendingSet& set, std::string_view node_id);

// How a listed node compares with a pending change (byte for byte).
enum class ListingComparison {
  Confirmed,   // every new value the change has is what the service shows
  Conflicted,  // the service shows a name or parent that is neither the old nor the new one
  Unchanged,   // the service still shows an old value: the local values stand
};

ListingComparison compare_listed_node(const PendingChange& change, std::string_view listed_name,
                                      std::string_view listed_parent_id);

// What the node sync does with a node the service listed, after the matching record was made.
enum class ListedNodeAction {
  NotPending,   // no entry: sync the node as listed
  KeepRemoved,  // a Removal entry (recorded seen): leave the node out of the writes
  TakeService,  // a Change recorded confirmed or conflicted, or a pushed deletion refuted:
                // write the service's values
  KeepLocal,    // a Change the service does not show yet: keep the local name and parent
};

// The whole per-node rule: looks the node up, records seen / confirmed / conflicted.
ListedNodeAction observe_listed_node(PendingSet& set, std::string_view node_id,
                                     std::string_view listed_name,
                                     std::string_view listed_parent_id);

// The nodes whose rows the stale-row sweep of a complete walk keeps: `protected_nodes`, less
// each node whose only job is a pushed Delete or Transfer the walk did not see. The service no
// longer has such a node and its job is confirmed in the same pass; a row that a walk begun
// before the job was queued wrote back would otherwise outlive it.
std::vector<std::string> sweep_protected_nodes(const PendingSet& set);

// Deletes the jobs the pass settled: the recorded confirmed and conflicted ones, and on a
// complete pass also the pushed changes recorded neither way, the pushed removals whose node
// was not seen and the pushed folder creations of resolved folders. Each delete is its own
// statement; a failure is logged at ERROR and the next id is still deleted. The refuted
// deletions end `Failed` (WARN "Deletion not carried out by the service, the node is listed
// again", fields `job_id` and `node_id`; ERROR "Failed to mark a refuted deletion failed" when
// that cannot be stored), on any pass.
void confirm_pushed_mutations(PendingSet& set, db::Connection& connection, bool complete);

// The item identifier of a share's folder seen as a container: "share:<share_id>" for the
// share's root folder (folder_id == share_id), else "shf:<folder_id>".
std::string share_folder_identifier(std::string_view share_id, std::string_view folder_id);

}  // namespace kestro::mutations
