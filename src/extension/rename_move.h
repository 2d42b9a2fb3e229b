// Renames and moves of folders and files, as the system reports them through a modification:
// within one workspace or share the row is rewritten and one rename, move or rename-and-move
// job is queued (folded into a still-waiting job of the node); into another container the
// item's rows (a folder's whole subtree) leave the database and one transfer job is queued,
// and the item is gone until the main application has carried it out and synced.
//
// A new file whose upload has not started yet (its job still Pending) needs no job: its upload
// is given the new name and folder, or the other container, and goes out there. Once the
// upload has started the change is queued like any other, and waits until the upload has
// given the file its service identifier.
//
// Notes: a note never moves between containers, and a share's note is never renamed.
//
// Runs on the calling (worker) thread; at most one pooled connection is held at a time; row
// change and job share one immediate transaction (transaction.h). Every failure is logged
// with the texts of the messages below and comes back as the outcome's `ExtensionError`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/records/node_rows.h"
#include "extension/errors.h"

namespace kestro::extension {

struct MoveDestination {
  std::string container_type;  // "workspace" or "share"
  std::string container_id;
  std::string parent_id;   // "root" at the container's top level, else the folder's id
  std::string row_parent;  // what a row stores as its parent there
};

struct Gone {};

using ModifyOutcome = std::variant<db::WorkspaceFileRow, db::WorkspaceFolderRow, db::ShareFileRow,
                                   db::ShareFolderRow, Gone, ExtensionError>;

ModifyOutcome move_or_rename_item(std::string_view identifier,
                                  const std::optional<std::string>& new_name,
                                  const std::optional<std::string>& new_parent);

}  // namespace kestro::extension
