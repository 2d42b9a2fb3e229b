/*
 * Reads folders and files as they will look once the queued mutation jobs of their container have
 * run, without writing anything. The jobs are loaded, reduced by `pending_mutation_overlay` to a
 * set of deleted ids and a map of new names, and laid over the decoded rows. Listings come whole,
 * in batches or restricted to one name, and single nodes go through `with_pending_mutations`. The
 * templates do the work for both container kinds; the public functions supply the kind, the
 * selects and the lookups. The overlay is built anew for each call and nothing is cached.
 */
#include "extension/data/pending.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "db/records/load.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "extension/data/nodes.h"
#include "jobs/mutations/state.h"

namespace kestro::extension {

namespace {

// Gives the templates one way to reach the identifier of any of the four row types. It is the key
// under which the overlay stores a job's `node_id`.
const std::string& node_key(const db::WorkspaceFolderRow& row) { return row.folder_id; }
const std::string& node_key(const db::ShareFolderRow& row) { return row.folder_id; }
const std::string& node_key(const db::WorkspaceFileRow& row) { return row.file_id; }
const std::string& node_key(const db::ShareFileRow& row) { return row.file_id; }

// Needed where a row was found by identifier alone and its container is still unknown or has to be
// checked.
const std::string& container_of(const db::WorkspaceFolderRow& row) { return row.workspace_id; }
const std::string& container_of(const db::WorkspaceFileRow& row) { return row.workspace_id; }
const std::string& container_of(const db::ShareFolderRow& row) { return row.share_id; }
const std::string& container_of(const db::ShareFileRow& row) { return row.share_id; }

// The decoder of each row type's whole row.
template <class Row>
auto take_row() {
  // `if constexpr` leaves a single return in each instantiation, so `auto` can take that decoder's
  // type; with a plain `if` the returns would have different types and not compile. A row type not
  // named here falls through to the share file decoder.
  if constexpr (std::is_same_v<Row, db::WorkspaceFolderRow>)
    return db::take_workspace_folder_row;
  else if constexpr (std::is_same_v<Row, db::WorkspaceFileRow>)
    return db::take_workspace_file_row;
  else if constexpr (std::is_same_v<Row, db::ShareFolderRow>)
    return db::take_share_folder_row;
  else
    return db::take_share_file_row;
}

// Drops the deleted rows and renames the others, keeping the order.
template <class Row>
void apply_overlay(const PendingMutationOverlay& overlay, std::vector<Row>& rows) {
  // Deletion comes first, so a node with both a queued rename and a queued delete is left out, not
  // renamed.
  std::erase_if(rows,
                [&](const Row& row) { return overlay.deleted_node_ids.count(node_key(row)) != 0; });
  if (overlay.pending_names.empty()) return;
  for (Row& row : rows) {
    auto name = overlay.pending_names.find(node_key(row));
    if (name != overlay.pending_names.end()) row.name = name->second;
  }
}

// Lays the overlay over one row: false when the row is left out.
template <class Row>
bool overlay_row(const PendingMutationOverlay& overlay, Row& row) {
  // Must follow the same rules as `apply_overlay`, deletion before rename, or the batched listing
  // and the whole one would disagree. The checks for empty containers spare each row a key lookup
  // when nothing is queued.
  if (!overlay.deleted_node_ids.empty() && overlay.deleted_node_ids.count(node_key(row)) != 0)
    return false;
  if (!overlay.pending_names.empty()) {
    auto name = overlay.pending_names.find(node_key(row));
    if (name != overlay.pending_names.end()) row.name = name->second;
  }
  return true;
}

// Steps through the folders, then the files, each row decoded (its texts taken) and laid over
// as it comes, and hands them on `batch` rows at a time.
template <class Folder, class File>
Status children_in_batches(db::Connection& connection, std::string_view kind,
                           std::string_view container_id, const db::Select& folders,
                           const db::Select& files, std::size_t batch,
                           const ChildBatches<ChildListing<Folder, File>>& each) {
  // The jobs must be known before the first row, since rows are overlaid and handed on while the
  // query is still stepping. They are read once: a change queued during the walk does not show in
  // later batches.
  KESTRO_ASSIGN_OR_RETURN(std::vector<db::MutationJobRow> jobs,
                          load_pending_mutation_jobs(connection, kind, container_id));
  const PendingMutationOverlay overlay = pending_mutation_overlay(jobs);
  ChildListing<Folder, File> pending;
  // Does nothing when no rows wait, so an empty folder never calls `each`, and a total that fills
  // its last batch exactly adds no empty one.
  auto hand_on = [&]() -> Status {
    if (pending.folders.empty() && pending.files.empty()) return ok();
    // `pending` is emptied explicitly after the move, because a moved-from vector is not promised
    // to be empty and the batch size is counted from it.
    ChildListing<Folder, File> out = std::move(pending);
    pending = {};
    return each(std::move(out));
  };
  // Builds the row handler for one of the two queries; `rows` is a member pointer choosing the
  // folder or the file vector. `rows` and `take` are captured by value because they are parameters
  // of `step`, which has returned by the time the handler runs.
  auto step = [&](auto rows, auto take) {
    return [&, rows, take](db::Row& row) -> Status {
      KESTRO_ASSIGN_OR_RETURN(auto record, take(row));
      // A row with a queued deletion is skipped before it counts towards the batch.
      if (!overlay_row(overlay, record)) return ok();
      (pending.*rows).push_back(std::move(record));
      // Folders and files count together, so a batch may hold both. With `batch` 3, four folders
      // and three files arrive as three folders, then one folder and two files, then one file. A
      // `batch` of 0 behaves like 1, since the test follows the push.
      if (pending.folders.size() + pending.files.size() >= batch) return hand_on();
      return ok();
    };
  };
  using Listing = ChildListing<Folder, File>;
  KESTRO_TRY(db::for_each_row(connection, folders, step(&Listing::folders, take_row<Folder>())));
  KESTRO_TRY(db::for_each_row(connection, files, step(&Listing::files, take_row<File>())));
  // Hands on the remainder that did not fill a batch; without this call those rows would be lost.
  return hand_on();
}

// Every row of the two selections decoded (its texts taken) into `out`, with the waiting jobs'
// overlay laid over; the overlay is the answer.
template <class Folder, class File>
Result<PendingMutationOverlay> load_overlaid(db::Connection& connection, std::string_view kind,
                                             std::string_view container_id,
                                             const db::Select& folders, const db::Select& files,
                                             ChildListing<Folder, File>& out) {
  // `out` is filled step by step, so after an error it may hold rows without the overlay; both
  // callers then return the error and drop it.
  KESTRO_ASSIGN_OR_RETURN(out.folders,
                          db::load_all_taken_records(connection, folders, take_row<Folder>()));
  KESTRO_ASSIGN_OR_RETURN(out.files,
                          db::load_all_taken_records(connection, files, take_row<File>()));
  // These are the jobs of the whole container, not just of the folder listed. Identifiers of nodes
  // elsewhere match no row here, but `children_named` needs them to find renamed nodes that its
  // query missed.
  KESTRO_ASSIGN_OR_RETURN(std::vector<db::MutationJobRow> jobs,
                          load_pending_mutation_jobs(connection, kind, container_id));
  PendingMutationOverlay overlay = pending_mutation_overlay(jobs);
  apply_overlay(overlay, out.folders);
  apply_overlay(overlay, out.files);
  return overlay;
}

// The whole listing at once: every row decoded, then the overlay laid over.
template <class Folder, class File>
Result<ChildListing<Folder, File>> enumerate_children(db::Connection& connection,
                                                      std::string_view kind,
                                                      std::string_view container_id,
                                                      const db::Select& folders,
                                                      const db::Select& files) {
  ChildListing<Folder, File> out;
  // Only success matters here; the overlay in the result has already been applied and is dropped.
  KESTRO_TRY(load_overlaid(connection, kind, container_id, folders, files, out));
  return out;
}

// Appends the rows that the waiting jobs rename to `name` and that lie under `parent_id` of the
// container (their stored names differ, so the look-up by name did not find them).
template <class Row, class Lookup>
void add_renamed_to(db::Connection& connection, const PendingMutationOverlay& overlay,
                    std::string_view container_id, std::string_view parent_id,
                    std::string_view name, Lookup lookup, std::vector<Row>& rows) {
  // The map is keyed by identifier, so finding a name means going through all queued renames of
  // the container.
  for (const auto& [id, pending] : overlay.pending_names) {
    if (pending != name || overlay.deleted_node_ids.count(id) != 0) continue;
    // The row is already listed when its stored name equals the queued one; adding it again would
    // return the node twice.
    if (std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return node_key(row) == id; }))
      continue;
    // The overlay does not say whether an identifier belongs to a folder or a file, so the folder
    // pass also looks up file identifiers and the other way round. A failed lookup therefore means
    // "not of this type" and is passed over, as is any other lookup error.
    Result<Row> row = lookup(connection, id);
    // The lookup goes by identifier alone, so container and stored parent are compared here to
    // keep out nodes of other folders.
    if (!row || container_of(*row) != container_id || row->parent != parent_id) continue;
    row->name = pending;
    rows.push_back(std::move(*row));
  }
}

// Finds children by the name they will have. Take a file stored as "a" with a queued rename to
// "b": asking for "a" loads it, the overlay turns its name into "b" and the filter drops it;
// asking for "b" finds nothing in the query, and `add_renamed_to` supplies the row.
template <class Folder, class File, class FindFolder, class FindFile>
Result<ChildListing<Folder, File>> children_named(db::Connection& connection, std::string_view kind,
                                                  std::string_view container_id,
                                                  std::string_view parent_id, std::string_view name,
                                                  const db::Select& folders,
                                                  const db::Select& files, FindFolder find_folder,
                                                  FindFile find_file) {
  ChildListing<Folder, File> out;
  KESTRO_ASSIGN_OR_RETURN(const PendingMutationOverlay overlay,
                          load_overlaid(connection, kind, container_id, folders, files, out));
  // A queued rename takes a row away from its stored name and gives it another.
  std::erase_if(out.folders, [&](const Folder& row) { return row.name != name; });
  std::erase_if(out.files, [&](const File& row) { return row.name != name; });
  // Runs after the filter, so its check for duplicates sees only rows that stay in the answer.
  add_renamed_to(connection, overlay, container_id, parent_id, name, find_folder, out.folders);
  add_renamed_to(connection, overlay, container_id, parent_id, name, find_file, out.files);
  return out;
}

// Gives an empty optional for a node that cannot be read or has a queued deletion; an error comes
// only from loading the jobs. Callers thus cannot tell a missing row from an unreadable one.
template <class Row, class Lookup>
Result<std::optional<Row>> with_pending_mutations(db::Connection& connection, std::string_view kind,
                                                  std::string_view id, Lookup lookup) {
  Result<Row> row = lookup(connection, id);
  if (!row) return std::optional<Row>();  // missing or unreadable: no item
  // The caller knows only the node's identifier, so the container whose jobs apply is taken from
  // the row; this is why the row is read first.
  KESTRO_ASSIGN_OR_RETURN(std::vector<db::MutationJobRow> jobs,
                          load_pending_mutation_jobs(connection, kind, container_of(*row)));
  const PendingMutationOverlay overlay = pending_mutation_overlay(jobs);
  if (overlay.deleted_node_ids.count(node_key(*row)) != 0) return std::optional<Row>();
  auto name = overlay.pending_names.find(node_key(*row));
  if (name != overlay.pending_names.end()) row->name = name->second;
  return std::optional<Row>(std::move(*row));
}

}  // namespace

// The order of the rows matters to `pending_mutation_overlay`, where a later job replaces the name
// set by an earlier one.
Result<std::vector<db::MutationJobRow>> load_pending_mutation_jobs(db::Connection& connection,
                                                                   std::string_view container_kind,
                                                                   std::string_view container_id) {
  return db::load_all_records(
      connection, db::select_container_waiting_mutation_jobs(container_kind, container_id),
      db::decode_mutation_job_row);
}

// Folds the jobs in the order given. Two renames of one node, first to "b" and then to "c", leave
// "c". A delete does not remove an earlier name, so an identifier can be in both collections, and
// users of the overlay have to test `deleted_node_ids` first.
PendingMutationOverlay pending_mutation_overlay(const std::vector<db::MutationJobRow>& jobs) {
  PendingMutationOverlay overlay;
  for (const db::MutationJobRow& job : jobs) {
    auto payload = mutations::parse_mutation_payload(job.payload_json);
    if (!payload) continue;  // dropped on purpose: one unreadable job changes nothing
    if (std::holds_alternative<mutations::PayloadDelete>(*payload)) {
      overlay.deleted_node_ids.insert(job.node_id);
    } else if (const auto* rename = std::get_if<mutations::PayloadRename>(&*payload)) {
      overlay.pending_names[job.node_id] = rename->new_name;
    } else if (const auto* both = std::get_if<mutations::PayloadRenameAndMove>(&*payload)) {
      // Only the new name is taken from a combined job. Its new parent has no place in the
      // overlay, and payload types without a branch here leave it unchanged.
      overlay.pending_names[job.node_id] = both->new_name;
    }
  }
  return overlay;
}

// Container kind and selects must describe the same sort of container: the kind chooses the jobs,
// the selects choose the rows, and a mismatch would silently overlay the wrong jobs.
Result<WorkspaceChildren> enumerate_workspace_children(db::Connection& connection,
                                                       std::string_view workspace_id,
                                                       std::string_view parent_id) {
  return enumerate_children<db::WorkspaceFolderRow, db::WorkspaceFileRow>(
      connection, kWorkspaceContainerKind, workspace_id,
      db::select_workspace_child_folders(workspace_id, parent_id),
      db::select_workspace_child_files(workspace_id, parent_id));
}

Result<ShareChildren> enumerate_share_children(db::Connection& connection,
                                               std::string_view share_id,
                                               std::string_view parent_id) {
  return enumerate_children<db::ShareFolderRow, db::ShareFileRow>(
      connection, kShareContainerKind, share_id,
      db::select_share_child_folders(share_id, parent_id),
      db::select_share_child_files(share_id, parent_id));
}

// Uses the same selects as `enumerate_workspace_children`, but keeps at most about one batch of
// rows in memory; an error may come after some batches have already been handed on.
Status enumerate_workspace_children_in_batches(db::Connection& connection,
                                               std::string_view workspace_id,
                                               std::string_view parent_id, std::size_t batch,
                                               const ChildBatches<WorkspaceChildren>& each) {
  return children_in_batches<db::WorkspaceFolderRow, db::WorkspaceFileRow>(
      connection, kWorkspaceContainerKind, workspace_id,
      db::select_workspace_child_folders(workspace_id, parent_id),
      db::select_workspace_child_files(workspace_id, parent_id), batch, each);
}

Status enumerate_share_children_in_batches(db::Connection& connection, std::string_view share_id,
                                           std::string_view parent_id, std::size_t batch,
                                           const ChildBatches<ShareChildren>& each) {
  return children_in_batches<db::ShareFolderRow, db::ShareFileRow>(
      connection, kShareContainerKind, share_id,
      db::select_share_child_folders(share_id, parent_id),
      db::select_share_child_files(share_id, parent_id), batch, each);
}

// The selects narrow by stored name, while the two lookups passed last fetch nodes that only a
// queued rename gives this name.
Result<WorkspaceChildren> workspace_children_named(db::Connection& connection,
                                                   std::string_view workspace_id,
                                                   std::string_view parent_id,
                                                   std::string_view name) {
  return children_named<db::WorkspaceFolderRow, db::WorkspaceFileRow>(
      connection, kWorkspaceContainerKind, workspace_id, parent_id, name,
      db::select_workspace_child_folders_named(workspace_id, parent_id, name),
      db::select_workspace_child_files_named(workspace_id, parent_id, name),
      workspace_folder_from_external_id, find_workspace_file);
}

Result<ShareChildren> share_children_named(db::Connection& connection, std::string_view share_id,
                                           std::string_view parent_id, std::string_view name) {
  return children_named<db::ShareFolderRow, db::ShareFileRow>(
      connection, kShareContainerKind, share_id, parent_id, name,
      db::select_share_child_folders_named(share_id, parent_id, name),
      db::select_share_child_files_named(share_id, parent_id, name), share_folder_from_external_id,
      find_share_file);
}

// The row type is written out in these four calls because it appears only in the return type of
// `with_pending_mutations` and cannot be deduced from the lookup.
Result<std::optional<db::WorkspaceFolderRow>> workspace_folder_with_pending_mutations(
    db::Connection& connection, std::string_view folder_id) {
  return with_pending_mutations<db::WorkspaceFolderRow>(
      connection, kWorkspaceContainerKind, folder_id, workspace_folder_from_external_id);
}

Result<std::optional<db::WorkspaceFileRow>> workspace_file_with_pending_mutations(
    db::Connection& connection, std::string_view file_id) {
  return with_pending_mutations<db::WorkspaceFileRow>(connection, kWorkspaceContainerKind, file_id,
                                                      find_workspace_file);
}

Result<std::optional<db::ShareFolderRow>> share_folder_with_pending_mutations(
    db::Connection& connection, std::string_view folder_id) {
  return with_pending_mutations<db::ShareFolderRow>(connection, kShareContainerKind, folder_id,
                                                    share_folder_from_external_id);
}

Result<std::optional<db::ShareFileRow>> share_file_with_pending_mutations(
    db::Connection& connection, std::string_view file_id) {
  return with_pending_mutations<db::ShareFileRow>(connection, kShareContainerKind, file_id,
                                                  find_share_file);
}

}  // namespace kestro::extension
