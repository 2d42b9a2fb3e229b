// The stale workspace and share sweeps: remove the containers that the latest list step did not
// write, together with every folder and file row stored below them.
//
// A row is stale when its `refreshed` stamp sorts before the cutoff (SQLite text order; both in
// the offset form), i.e. the list step of this cycle, which stamped every row it wrote with a
// later time, did not write it. One sweep deletes the files, the folders and then the container
// rows of the listed identifiers in one immediate transaction. Once a share sweep has committed,
// the shares' item identifiers ("share:" followed by the identifier) are appended to the
// app-group container's "deleted_identifiers" file, so the File Provider extension reports
// their folders as deleted; a sweep that did not commit records nothing, because its rows are
// still there and the next sweep finds them again. The workspace sweep records no identifiers.
//
// The two kinds are one implementation over a `ContainerSweepKind` (tables, texts, log target,
// identifier prefix).
//
// Nothing here fails towards the caller: a failing query is logged at ERROR and gives no
// identifiers; a failing sweep is logged at ERROR and leaves every row in place (the deletes
// are rolled back). Runs on the caller's connection and thread; the transaction holds SQLite's
// write lock for the deletes only, and the line file is written after it is released.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/select.h"
#include "db/sql/write.h"
#include "db/sqlite/connection.h"

namespace kestro::sync {

struct ContainerSweepKind {
  std::string_view log_target;
  std::string_view query_failed_message;    // "Failed to query stale workspace IDs"
  std::string_view swept_message;           // "Swept stale workspaces (with cascade)"
  std::string_view sweep_failed_message;    // "Failed to sweep stale workspaces"
  std::string_view item_identifier_prefix;  // "share:"; empty: nothing is recorded
  db::Select (*select_stale_ids)(std::string_view cutoff);
  db::Delete (*delete_files_of)(std::span<const std::string> container_ids);
  db::Delete (*delete_folders_of)(std::span<const std::string> container_ids);
  db::Delete (*delete_containers)(std::span<const std::string> container_ids);
};

extern const ContainerSweepKind kWorkspaceSweep;
extern const ContainerSweepKind kShareSweep;

// The stale identifiers in the order the query returns them, without those in `keep` (the
// list step's `failed_ids`: listed by the service, but their rows could not be refreshed).
std::vector<std::string> query_stale_container_ids(const ContainerSweepKind& kind,
                                                   db::Connection& connection,
                                                   std::string_view cutoff,
                                                   std::span<const std::string> keep = {});
// Removes the listed containers and what is stored below them; an empty list does nothing.
void sweep_stale_containers(const ContainerSweepKind& kind, db::Connection& connection,
                            std::span<const std::string> container_ids);

std::vector<std::string> query_stale_workspace_ids(db::Connection& connection,
                                                   std::string_view cutoff,
                                                   std::span<const std::string> keep = {});
void sweep_stale_workspaces(db::Connection& connection, std::span<const std::string> workspace_ids);

std::vector<std::string> query_stale_share_ids(db::Connection& connection, std::string_view cutoff,
                                               std::span<const std::string> keep = {});
void sweep_stale_shares(db::Connection& connection, std::span<const std::string> share_ids);

}  // namespace kestro::sync
