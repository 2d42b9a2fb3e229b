/*
 * Renames, moves and transfers nodes in the local database, and in the same immediate transaction
 * queues the job that tells the service. `move_or_rename_item` parses the identifier, resolves the
 * new parent before anything is written, and picks one of four kind structs, whose static
 * functions let one template serve them all. Within a container the row is updated and read back
 * as the answer; for a destination in another container it is removed and the answer is `Gone`. A
 * new file whose upload has not started needs no job of its own, as the waiting upload is
 * redirected instead.
 */
#include "extension/rename_move.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "extension/data/mutation_handoff.h"
#include "extension/data/node_writes.h"
#include "extension/data/nodes.h"
#include "extension/identifiers.h"
#include "extension/log.h"
#include "extension/operation_support.h"
#include "extension/settling_upload.h"
#include "extension/transaction.h"
#include "jobs/mutations/enqueue.h"
#include "jobs/mutations/state.h"
#include "jobs/mutations/temp_id.h"
#include "jobs/upload/file_creation.h"

namespace kestro::extension {

namespace {

// What differs between the four kinds of node.
struct WorkspaceFolderKind {
  using Row = db::WorkspaceFolderRow;
  // `container_type` and `node_type` go into the queued jobs and also steer the templates below,
  // so their spelling matters; `label`, `tag` and `not_found` appear in log lines and error texts
  // alone.
  static constexpr std::string_view label = "workspace folder", tag = "wsfolder",
                                    container_type = "workspace", node_type = "folder",
                                    not_found = "WorkspaceFolder";
  static const std::string& id(const Row& r) { return r.folder_id; }
  static const std::string& container(const Row& r) { return r.workspace_id; }
  // Folders answer false so that the shared template can put the question to each kind.
  static bool is_note(const Row&) { return false; }
  static Result<Row> load(db::Connection& c, std::string_view id) {
    return workspace_folder_from_external_id(c, id);
  }
  static Status update(db::Connection& c, const Row& r, std::string_view name,
                       std::string_view parent) {
    return update_workspace_folder_name_parent(c, r.workspace_id, r.folder_id, name, parent);
  }
  static Status remove(db::Connection& c, const Row& r) {
    return delete_workspace_folder_tree(c, r);
  }
};
struct WorkspaceFileKind {
  using Row = db::WorkspaceFileRow;
  static constexpr std::string_view label = "workspace file", tag = "wsfile",
                                    container_type = "workspace", node_type = "file",
                                    not_found = "WorkspaceFile";
  static const std::string& id(const Row& r) { return r.file_id; }
  static const std::string& container(const Row& r) { return r.workspace_id; }
  // The row's own `node_type` tells a note from a file. The struct's `node_type` stays "file" for
  // both, so jobs for a note are queued under "file".
  static bool is_note(const Row& r) { return r.node_type == "note"; }
  static Result<Row> load(db::Connection& c, std::string_view id) {
    return find_workspace_file(c, id);
  }
  static Status update(db::Connection& c, const Row& r, std::string_view name,
                       std::string_view parent) {
    return update_workspace_file_name_parent(c, r.workspace_id, r.file_id, name, parent);
  }
  static Status remove(db::Connection& c, const Row& r) {
    return delete_workspace_file_in_workspace(c, r);
  }
};
struct ShareFolderKind {
  using Row = db::ShareFolderRow;
  static constexpr std::string_view label = "share folder", tag = "shfolder",
                                    container_type = "share", node_type = "folder",
                                    not_found = "ShareFolder";
  static const std::string& id(const Row& r) { return r.folder_id; }
  static const std::string& container(const Row& r) { return r.share_id; }
  static bool is_note(const Row&) { return false; }
  static Result<Row> load(db::Connection& c, std::string_view id) {
    return share_folder_from_external_id(c, id);
  }
  static Status update(db::Connection& c, const Row& r, std::string_view name,
                       std::string_view parent) {
    return update_share_folder_name_parent(c, r.share_id, r.folder_id, name, parent);
  }
  static Status remove(db::Connection& c, const Row& r) { return delete_share_folder_tree(c, r); }
};
struct ShareFileKind {
  using Row = db::ShareFileRow;
  static constexpr std::string_view label = "share file", tag = "shfile", container_type = "share",
                                    node_type = "file", not_found = "ShareFile";
  static const std::string& id(const Row& r) { return r.file_id; }
  static const std::string& container(const Row& r) { return r.share_id; }
  // A note on a share can be moved within the share, but the template refuses to rename or
  // transfer it. A note in a workspace can be renamed too.
  static bool is_note(const Row& r) { return r.node_type == "note"; }
  static Result<Row> load(db::Connection& c, std::string_view id) { return find_share_file(c, id); }
  static Status update(db::Connection& c, const Row& r, std::string_view name,
                       std::string_view parent) {
    return update_share_file_name_parent(c, r.share_id, r.file_id, name, parent);
  }
  static Status remove(db::Connection& c, const Row& r) { return delete_share_file_in_share(c, r); }
};

// A destination names its parent twice, because jobs and rows write the top level differently. For
// the top of workspace "w1", `parent_id` is "root" for the jobs and `row_parent` is "w1" for the
// row; for a folder "f7" in it, both are "f7".
tl::expected<MoveDestination, ExtensionError> resolve_destination(const std::string& parent) {
  const ParsedIdentifier parsed = parse_item_identifier(parent);
  switch (parsed.kind) {
    case Kind::Unknown:
      return tl::unexpected(logged_error(ExtensionErrorKind::ServerUnreachable,
                                         fmt::format("Unknown parent identifier: {}", parent)));
    case Kind::Workspace:
      return MoveDestination{"workspace", parsed.id, "root", parsed.id};
    case Kind::Share:
      return MoveDestination{"share", parsed.id, "root", parsed.id};
    case Kind::WorkspaceFolder: {
      // A folder's identifier does not say which container holds it, so its row is read for that.
      // The connection is given up at the end of this case, before the move checks out its own, so
      // one change does not hold two of the pool at once.
      auto conn = operation_connection();
      if (!conn) return tl::unexpected(conn.error());
      auto row = workspace_folder_from_external_id(conn->get(), parsed.id);
      if (!row)
        return tl::unexpected(
            logged_error(ExtensionErrorKind::NoSuchItem,
                         fmt::format("WorkspaceFolder not found: {}", row.error().message())));
      return MoveDestination{"workspace", row->workspace_id, parsed.id, parsed.id};
    }
    case Kind::ShareFolder: {
      auto conn = operation_connection();
      if (!conn) return tl::unexpected(conn.error());
      auto row = share_folder_from_external_id(conn->get(), parsed.id);
      if (!row)
        return tl::unexpected(
            logged_error(ExtensionErrorKind::NoSuchItem,
                         fmt::format("ShareFolder not found: {}", row.error().message())));
      return MoveDestination{"share", row->share_id, parsed.id, parsed.id};
    }
    // The identifier was readable, but it is of a kind that takes no children here, such as a
    // file.
    default:
      return tl::unexpected(
          logged_error(ExtensionErrorKind::ServerUnreachable,
                       fmt::format("Parent identifier {} is not a valid container", parent)));
  }
}

// Where the upload of a new file puts it: `parent_id` ("root" at the top) of the container.
upload::UploadTarget creation_target(std::string_view container_type, std::string container,
                                     std::string parent_id) {
  // Anything but "share" counts as a workspace; the callers pass one of these two words.
  if (container_type == "share")
    return upload::AddToShare{std::move(container), std::move(parent_id)};
  return upload::AddToWorkspace{std::move(container), std::move(parent_id)};
}

// A new file whose upload has not started goes to the service under its new name and folder:
// its upload job is given them, and no change is queued. False (nothing changed) when the node
// is no such file, or when changes of it are queued already (they then keep their order).
template <class K>
Result<bool> redirect_unsent_upload(db::Connection& connection, const typename K::Row& row,
                                    std::string_view name, const upload::UploadTarget& target) {
  // Settled at compile time: a folder has no upload to redirect, so the body below is not even
  // instantiated for the folder kinds.
  if constexpr (K::node_type != "file") {
    return false;
  } else {
    const std::string& node_id = K::id(row);
    // A file that already has the service's identifier is past its creation, so its change has to
    // go as a job.
    if (!mutations::is_temporary_identifier(node_id)) return false;
    KESTRO_ASSIGN_OR_RETURN(const bool queued, mutations::has_queued_changes(connection, node_id));
    if (queued) return false;
    // Whether the upload has started is decided in this call, on the transaction's connection;
    // false sends the caller on to queue an ordinary job.
    return upload::redirect_unsent_file_creation(connection, node_id, name, target);
  }
}

// Whether anything but the file's own creation waits for the temporary identifier: its edits
// name it in their targets, which stay in the old container.
Result<bool> has_waiting_edits(db::Connection& connection, const std::string& node_id) {
  // A failed read is passed on and not taken for "no edits", since that answer would let the
  // creation move to another container without its edits. Jobs count here whatever their status.
  KESTRO_ASSIGN_OR_RETURN(const std::vector<db::UploadJobRow> edits,
                          mutations::load_upload_jobs_targeting(connection, node_id));
  return !edits.empty();
}

// Makes the change on the connection it is given. The answer is the row read back, `Gone` after a
// transfer, or an error already logged or made by a failed transaction step.
template <class K>
ModifyOutcome move_or_rename_once(db::Connection& connection, const std::string& node_id,
                                  const std::optional<std::string>& new_name,
                                  const std::optional<MoveDestination>& destination,
                                  SettlingCheck& settling) {
  auto loaded = K::load(connection, node_id);
  if (!loaded)
    return logged_error(
        ExtensionErrorKind::NoSuchItem,
        fmt::format("{} not found for {}: {}", K::not_found, node_id, loaded.error().message()));
  // This copy keeps the old name and parent. The jobs below need them after the row in the
  // database has been updated or removed.
  const typename K::Row row = std::move(*loaded);
  const std::string& container = K::container(row);

  if (destination && destination->container_id != container) {
    // Refused before the transaction opens, so the note's row is left as it was.
    if (K::is_note(row))
      return logged_error(ExtensionErrorKind::Unsupported,
                          fmt::format("Cannot transfer a note between containers: {}", node_id));
    extension_log(fmt::format("Cross-container transfer for {} {} -> {}:{}", K::label, node_id,
                              destination->container_type, destination->container_id));
    auto failed = run_immediate_transaction(connection, [&](db::Connection& c) -> StepFailure {
      if (StepFailure settled = settling.settled_meanwhile(c)) return settled;
      // The row can go first because the transfer takes its name and parent from `row` in memory.
      // The removal and the job share one transaction, so a failure to queue is reported as a
      // failure of the whole step.
      if (auto removed = K::remove(c, row); !removed)
        return fmt::format("DB delete failed for {}:{}: {}", K::tag, node_id,
                           removed.error().message());
      // A new file not uploaded yet is uploaded straight into the destination instead.
      Result<bool> edits = has_waiting_edits(c, node_id);
      if (!edits) return fmt::format("Failed to enqueue transfer: {}", edits.error().message());
      // With edits waiting, redirecting is out: the creation would go to the new container while
      // the edits' targets still name the old one. The file then takes the ordinary transfer
      // below.
      if (!*edits) {
        Result<bool> redirected = redirect_unsent_upload<K>(
            c, row, row.name,
            creation_target(destination->container_type, destination->container_id,
                            destination->parent_id));
        if (!redirected)
          return fmt::format("Failed to enqueue transfer: {}", redirected.error().message());
        if (*redirected) {
          extension_log(fmt::format("Redirected the upload of new {} {} to {}:{}", K::label,
                                    node_id, destination->container_type,
                                    destination->container_id));
          // An empty result means success: the transaction ends with the row removed and the
          // upload redirected, and no transfer is queued on top.
          return std::nullopt;
        }
      }
      if (auto queued = enqueue_transfer(c, K::container_type, container, K::node_type, node_id,
                                         row.name, row.parent, destination->container_type,
                                         destination->container_id, destination->parent_id);
          !queued)
        return fmt::format("Failed to enqueue transfer: {}", queued.error().message());
      return std::nullopt;
    });
    if (failed) return *failed;
    // There is no row left to read back under this identifier.
    return Gone{};
  }

  // Compared in the row's own terms. A file at the top of workspace "w1" has the parent "w1", so a
  // move to that top, with `row_parent` "w1", is no move; compared with the jobs' "root" it would
  // look like one.
  const bool moved = destination && destination->row_parent != row.parent;
  // A request may repeat the name the row already has; that is no rename and queues nothing.
  const bool renamed = new_name && *new_name != row.name;
  // Asked only of a real rename, so a share's note can still be moved, or be sent with its present
  // name.
  if (renamed && K::is_note(row) && K::container_type == "share")
    return logged_error(ExtensionErrorKind::Unsupported,
                        fmt::format("Cannot rename a note on a share: {}", node_id));
  // The update writes name and parent together, so the part that was not asked for is filled in
  // from the row.
  const std::string name = new_name ? *new_name : row.name;
  const std::string parent = destination ? destination->row_parent : row.parent;
  auto failed = run_immediate_transaction(connection, [&](db::Connection& c) -> StepFailure {
    // The check stands ahead of the update, so that a refusal comes before the row is touched.
    if (StepFailure settled = settling.settled_meanwhile(c)) return settled;
    if (auto updated = K::update(c, row, name, parent); !updated)
      return fmt::format("DB update failed for {}:{}: {}", K::tag, node_id,
                         updated.error().message());
    // The row's own parent before the change: the container's id at its top level.
    const std::string& old_parent = row.parent;
    // When neither part differs, the row has been written with its own values and no job follows.
    if (renamed || moved) {
      // The parent in the jobs' terms. For a rename alone it is worked out from the row: the
      // parent "w1" in container "w1" becomes "root", while a folder "f7" stays "f7".
      const std::string job_parent = destination               ? destination->parent_id
                                     : row.parent == container ? std::string("root")
                                                               : row.parent;
      // Waiting edits do not matter here, unlike in a transfer: their targets name the container
      // and the file, and neither changes.
      Result<bool> redirected = redirect_unsent_upload<K>(
          c, row, name, creation_target(K::container_type, container, job_parent));
      if (!redirected)
        return fmt::format("Failed to redirect upload of {}:{}: {}", K::tag, node_id,
                           redirected.error().message());
      if (*redirected) {
        extension_log(fmt::format("Redirected the upload of new {} {} to '{}' in {}", K::label,
                                  node_id, name, job_parent));
        // The upload now carries the new name and folder, so a rename or move job would only
        // repeat them.
        return std::nullopt;
      }
    }
    // Both changes go out as one job, which is why this case is tested before the single ones.
    // `moved` is true only with a destination, so `destination` can be dereferenced here and in
    // the move branch.
    if (renamed && moved) {
      extension_log(fmt::format("Enqueuing rename+move for {} {}", K::label, node_id));
      if (auto q = enqueue_rename_and_move(c, K::container_type, container, K::node_type, node_id,
                                           row.name, name, old_parent, destination->parent_id);
          !q)
        return fmt::format("Failed to enqueue rename+move: {}", q.error().message());
    } else if (renamed) {
      extension_log(fmt::format("Enqueuing rename for {} {}", K::label, node_id));
      if (auto q = enqueue_rename(c, K::container_type, container, K::node_type, node_id, row.name,
                                  name);
          !q)
        return fmt::format("Failed to enqueue rename: {}", q.error().message());
    } else if (moved) {
      extension_log(fmt::format("Enqueuing move for {} {}", K::label, node_id));
      // The two parents come in different forms: at the top of "w1" the old one is "w1", as the
      // row had it, while a new one there is "root".
      if (auto q = enqueue_move(c, K::container_type, container, K::node_type, node_id, old_parent,
                                destination->parent_id);
          !q)
        return fmt::format("Failed to enqueue move: {}", q.error().message());
    }
    return std::nullopt;
  });
  if (failed) return *failed;
  // `row` still holds the old values, so the answer is read again once the transaction is over.
  auto reread = K::load(connection, node_id);
  if (!reread)
    return logged_error(
        ExtensionErrorKind::NoSuchItem,
        fmt::format("Re-read failed for {}:{}: {}", K::tag, node_id, reread.error().message()));
  return std::move(*reread);
}

template <class K>
ModifyOutcome move_or_rename(const std::string& node_id, const std::optional<std::string>& new_name,
                             const std::optional<MoveDestination>& destination) {
  auto conn = operation_connection();
  if (!conn) return conn.error();
  // Files alone have uploads that can be settling, so they go through the wait, and the change
  // works on the row it loads after it. Folders get an unarmed check, which lets the same template
  // serve both.
  if constexpr (K::node_type == "file") {
    return change_after_settling_upload(
        conn->get(), K::container_type == "workspace", node_id, [&](SettlingCheck& settling) {
          return move_or_rename_once<K>(conn->get(), node_id, new_name, destination, settling);
        });
  } else {
    SettlingCheck none = SettlingCheck::unarmed();
    return move_or_rename_once<K>(conn->get(), node_id, new_name, destination, none);
  }
}

}  // namespace

ModifyOutcome move_or_rename_item(std::string_view identifier,
                                  const std::optional<std::string>& new_name,
                                  const std::optional<std::string>& new_parent) {
  const ParsedIdentifier parsed = parse_item_identifier(identifier);
  if (parsed.kind == Kind::Unknown)
    return logged_error(ExtensionErrorKind::ServerUnreachable,
                        fmt::format("Unknown item identifier: {}", identifier));
  // Left empty, it tells the templates to keep the parent. A parent that cannot be resolved ends
  // the call here, before the item itself has been looked up.
  std::optional<MoveDestination> destination;
  if (new_parent) {
    auto resolved = resolve_destination(*new_parent);
    if (!resolved) return resolved.error();
    destination = std::move(*resolved);
  }
  // From here on the kind travels as the template argument, and the bare id is enough to load the
  // row.
  switch (parsed.kind) {
    case Kind::WorkspaceFolder:
      return move_or_rename<WorkspaceFolderKind>(parsed.id, new_name, destination);
    case Kind::WorkspaceFile:
      return move_or_rename<WorkspaceFileKind>(parsed.id, new_name, destination);
    case Kind::ShareFolder:
      return move_or_rename<ShareFolderKind>(parsed.id, new_name, destination);
    case Kind::ShareFile:
      return move_or_rename<ShareFileKind>(parsed.id, new_name, destination);
    // Workspaces and shares end up here: they can be a destination, but are not renamed or moved
    // themselves.
    default:
      return logged_error(ExtensionErrorKind::Unsupported,
                          fmt::format("Item kind {} does not support modify", identifier));
  }
}

}  // namespace kestro::extension
