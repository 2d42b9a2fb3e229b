// Listings with the extension's queued changes laid over the stored rows: a node with a
// queued deletion is left out, a node with a queued rename shows its newest queued name.
//
// The waiting jobs of a container are those in "active", "retrying", "paused" or "pushed",
// oldest first; "failed" jobs change nothing. The overlay keys on the bare node identifier;
// a job whose payload does not parse is skipped silently. A row's `parent` is never changed:
// a queued move shows under the parent its row names (the row was already rewritten when the
// move was queued).
//
// Synchronous on the caller's connection, no transaction of its own, nothing logged.
// Failures: SQLite's and decoding errors, unchanged; a listing gives both lists or an error,
// never part of them (a listing in batches: the batches before the error stand). A
// single-item loader gives no item (not an error) when the row is missing or its lookup
// fails, and fails only when the job load fails.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "db/records/node_rows.h"
#include "db/sqlite/connection.h"

namespace kestro::extension {

inline constexpr std::string_view kWorkspaceContainerKind = "workspace";
inline constexpr std::string_view kShareContainerKind = "share";

struct PendingMutationOverlay {
  std::unordered_set<std::string> deleted_node_ids;
  std::unordered_map<std::string, std::string> pending_names;
};

template <class Folder, class File>
struct ChildListing {
  std::vector<Folder> folders;
  std::vector<File> files;
};
using WorkspaceChildren = ChildListing<db::WorkspaceFolderRow, db::WorkspaceFileRow>;
using ShareChildren = ChildListing<db::ShareFolderRow, db::ShareFileRow>;

Result<std::vector<db::MutationJobRow>> load_pending_mutation_jobs(db::Connection& connection,
                                                                   std::string_view container_kind,
                                                                   std::string_view container_id);

PendingMutationOverlay pending_mutation_overlay(const std::vector<db::MutationJobRow>& jobs);

// The children of `parent_id` (the container's own identifier for its top level) that belong to
// the container, with the container's waiting jobs laid over them.
Result<WorkspaceChildren> enumerate_workspace_children(db::Connection& connection,
                                                       std::string_view workspace_id,
                                                       std::string_view parent_id);
Result<ShareChildren> enumerate_share_children(db::Connection& connection,
                                               std::string_view share_id,
                                               std::string_view parent_id);

// The same children in batches of at most `batch` rows, in the same order (folders, then
// files), each handed to `each` as soon as it is read: a huge folder is never held whole. A
// batch may hold the last folders and the first files. An error of `each` ends the listing
// with that error.
template <class Children>
using ChildBatches = std::function<Status(Children&& batch)>;
Status enumerate_workspace_children_in_batches(db::Connection& connection,
                                               std::string_view workspace_id,
                                               std::string_view parent_id, std::size_t batch,
                                               const ChildBatches<WorkspaceChildren>& each);
Status enumerate_share_children_in_batches(db::Connection& connection, std::string_view share_id,
                                           std::string_view parent_id, std::size_t batch,
                                           const ChildBatches<ShareChildren>& each);

// The children of `parent_id` whose name, with the container's waiting jobs laid over, is
// `name` (usually one; two children may share a name): one indexed look-up of the rows of that
// name, whatever the folder's size, and of each row a job renames to it. Agrees with the
// listing: a child left out of it is left out here.
Result<WorkspaceChildren> workspace_children_named(db::Connection& connection,
                                                   std::string_view workspace_id,
                                                   std::string_view parent_id,
                                                   std::string_view name);
Result<ShareChildren> share_children_named(db::Connection& connection, std::string_view share_id,
                                           std::string_view parent_id, std::string_view name);

Result<std::optional<db::WorkspaceFolderRow>> workspace_folder_with_pending_mutations(
    db::Connection& connection, std::string_view folder_id);
Result<std::optional<db::WorkspaceFileRow>> workspace_file_with_pending_mutations(
    db::Connection& connection, std::string_view file_id);
Result<std::optional<db::ShareFolderRow>> share_folder_with_pending_mutations(
    db::Connection& connection, std::string_view folder_id);
Result<std::optional<db::ShareFileRow>> share_file_with_pending_mutations(
    db::Connection& connection, std::string_view file_id);

}  // namespace kestro::extension
