/*
 * Turns a request to delete one item into row removals and a queued job. delete_item sorts the
 * identifier by kind, finds the row and hands it to delete_rows together with the remove function
 * for that kind. File deletions run inside change_after_settling_upload, whose SettlingCheck
 * delete_rows consults first in its transaction; folder deletions pass an unarmed check. Staged
 * upload copies are removed from disk only once the transaction has succeeded, because a removed
 * file cannot be rolled back.
 */
#include "extension/deletion.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "db/helpers/transfer_history_rows.h"
#include "extension/data/node_writes.h"
#include "extension/data/nodes.h"
#include "extension/identifiers.h"
#include "extension/log.h"
#include "extension/operation_support.h"
#include "extension/settling_upload.h"
#include "extension/state.h"
#include "extension/transaction.h"
#include "jobs/mutations/enqueue.h"
#include "jobs/upload/staging.h"

namespace kestro::extension {

namespace {

// Removes the staged copies of uploads that the deletion cancelled. Only copies inside the
// extension's own staging folders are touched: the paths come from the shared database.
void remove_released_copies(const std::vector<std::string>& paths) {
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr || paths.empty()) return;
  const std::array<std::filesystem::path, 2> folders = {state->container / "uploads",
                                                        state->temp_dir / "uploads"};
  // One path's failure is logged and the loop goes on: by now the deletion is committed, so
  // nothing here may turn it into an error.
  for (const std::string& path : paths) {
    if (!upload::check_staged_path(path, folders)) {
      extension_log(
          fmt::format("Left a cancelled upload's copy outside the staging folders: {}", path));
      continue;
    }
    // With an error_code, remove() reports instead of throwing, and a copy that is already gone
    // counts as no error.
    std::error_code error;
    std::filesystem::remove(path, error);
    // A copy left behind is removed by the main application's sweep of the staging folders.
    if (error)
      extension_log(
          fmt::format("Failed to remove cancelled upload copy {}: {}", path, error.message()));
  }
}

// `container_type` goes into the job and also picks the history row's container column, so it must
// match the table that `remove` works on. `tag` appears only in failure texts.
template <class Row>
ExtensionResult<void> delete_rows(db::Connection& connection, const Row& row,
                                  std::string_view container_type, const std::string& container,
                                  std::string_view node_type, const std::string& node_id,
                                  std::string_view tag,
                                  Status (*remove)(db::Connection&, const Row&),
                                  SettlingCheck& settling) {
  std::vector<std::string> released;
  // A text returned from this step is the failure of the whole transaction; std::nullopt lets it
  // commit. The steps share one transaction so that rows never vanish without their delete job.
  auto failed = run_immediate_transaction(connection, [&](db::Connection& c) -> StepFailure {
    // Asked under the write lock and before any change: `row` was read before the transaction
    // began, and an upload may have settled in between.
    if (StepFailure settled = settling.settled_meanwhile(c)) return settled;
    if (auto removed = remove(c, row); !removed)
      return fmt::format("DB delete failed for {}:{}: {}", tag, node_id, removed.error().message());
    auto queued = mutations::enqueue_delete(c, container_type, container, node_type, node_id);
    if (!queued)
      return fmt::format("Failed to enqueue delete for {}:{}: {}", tag, node_id,
                         queued.error().message());
    // Moved out of the lambda because the copies may go only after the commit; on a rollback the
    // uploads are still queued and need their files.
    released = std::move(queued->released_staged_copies);
    // Exactly one of the two container columns is filled: the workspace one for "workspace", the
    // share one otherwise.
    const bool workspace = container_type == "workspace";
    // Best effort: the deletion stands without its history line.
    (void)db::insert_transfer_history_row(
        c, db::build_transfer_history_row("upload", "completed", row.name, 0,
                                          workspace ? std::optional(container) : std::nullopt,
                                          workspace ? std::nullopt : std::optional(container),
                                          std::nullopt, "delete", std::nullopt));
    return std::nullopt;
  });
  if (failed) return tl::unexpected(*failed);
  remove_released_copies(released);
  return {};
}

}  // namespace

// The first switch answers the kinds that need no database, so a connection is taken only for the
// four deletable ones. The second switch relies on that: its default can only be a share file.
ExtensionResult<void> delete_item(std::string_view identifier) {
  const ParsedIdentifier parsed = parse_item_identifier(identifier);
  switch (parsed.kind) {
    case Kind::Unknown:
      return logged_failure(ExtensionErrorKind::ServerUnreachable,
                            fmt::format("Unknown item identifier: {}", identifier));
    case Kind::Ignored:
      extension_log(fmt::format("Silently deleting ignored phantom item: {}", identifier));
      return {};
    case Kind::WorkspaceFolder:
    case Kind::WorkspaceFile:
    case Kind::ShareFolder:
    case Kind::ShareFile:
      break;
    default:
      return logged_failure(ExtensionErrorKind::Unsupported,
                            fmt::format("Item kind {} does not support delete", identifier));
  }
  auto pooled = operation_connection();
  if (!pooled) return tl::unexpected(pooled.error());
  db::Connection& c = pooled->get();
  const std::string& id = parsed.id;
  // Folders have no upload of their own to settle, so both folder cases share this unarmed check.
  SettlingCheck none = SettlingCheck::unarmed();
  auto missing = [&](std::string_view what, const Error& error) -> ExtensionResult<void> {
    return logged_failure(ExtensionErrorKind::NoSuchItem,
                          fmt::format("{} not found for {}: {}", what, id, error.message()));
  };
  switch (parsed.kind) {
    case Kind::WorkspaceFolder: {
      auto row = workspace_folder_from_external_id(c, id);
      if (!row) return missing("WorkspaceFolder", row.error());
      extension_log(fmt::format("Deleting workspace folder {}", id));
      return delete_rows<db::WorkspaceFolderRow>(c, *row, "workspace", row->workspace_id, "folder",
                                                 id, "wsfolder", &delete_workspace_folder_tree,
                                                 none);
    }
    case Kind::WorkspaceFile:
      // The row is looked up inside the callback, not before it, so that it is read only when the
      // callback runs. The flag is true for a workspace file and false for a share file.
      return change_after_settling_upload(c, true, id, [&](SettlingCheck& settling) {
        auto row = find_workspace_file(c, id);
        if (!row) return missing("WorkspaceFile", row.error());
        extension_log(fmt::format("Deleting workspace file {}", id));
        return delete_rows<db::WorkspaceFileRow>(c, *row, "workspace", row->workspace_id, "file",
                                                 id, "wsfile", &delete_workspace_file_in_workspace,
                                                 settling);
      });
    case Kind::ShareFolder: {
      auto row = share_folder_from_external_id(c, id);
      if (!row) return missing("ShareFolder", row.error());
      extension_log(fmt::format("Deleting share folder {}", id));
      return delete_rows<db::ShareFolderRow>(c, *row, "share", row->share_id, "folder", id,
                                             "shfolder", &delete_share_folder_tree, none);
    }
    default:
      return change_after_settling_upload(c, false, id, [&](SettlingCheck& settling) {
        auto row = find_share_file(c, id);
        if (!row) return missing("ShareFile", row.error());
        extension_log(fmt::format("Deleting share file {}", id));
        return delete_rows<db::ShareFileRow>(c, *row, "share", row->share_id, "file", id, "shfile",
                                             &delete_share_file_in_share, settling);
      });
  }
}

}  // namespace kestro::extension
