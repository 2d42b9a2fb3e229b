// Writing the subfolders of one folder listing into `workspace_folders` or `share_folders`.
//
// One immediate transaction per listing. The temporary rows at the listing's place are read
// with one query (none when the container holds none), the stored rows of the listed folders
// with another; then, for each listed folder, in order:
//   - a temporary row ("temp_" id) at the same parent and name is the folder created locally
//     that the service now lists: its children are moved under the listed id, the temporary row
//     is dropped and queued mutation and upload jobs are rewritten to the listed id (nothing goes
//     to "resolved_temps" for a folder); a listed folder with a job of its own pending is the
//     older folder leaving that name, and takes in no temporary row;
//   - the pending set decides as for files: a removal leaves the folder unwritten (marked seen),
//     a pushed deletion the listing refutes writes it again, a pending change the service shows is
//     confirmed and the row only refreshed, one it does not show yet only refreshes, one the
//     service overrode is marked conflicted and written;
//   - a folder whose name or parent changed on the service adds its old parent's container
//     identifier (and, when moved, the new parent's) to the changed list, and a name change is
//     recorded as a "rename" in the transfer history;
//   - the row is upserted with the listed values, the listing's parent and stamp.
// After the commit the changed list is appended to "changed_containers"; a listing whose
// transaction rolls back records nothing.
//
// Failures, log targets and threads as for the file writer (file_writer.h): only the
// transaction fails the call ("Failed to begin transaction: " / "Failed to commit transaction: "
// and SQLite's text), and the caller counts the listing as incomplete.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/pending_set.h"
#include "kestro/api/storage/node.h"
#include "sync/writers/listing_scope.h"
#include "sync/writers/listing_statements.h"

namespace kestro::sync {

// The folders' own `parent` members are not used: `scope.parent` is stored.
Status upsert_listed_folders(db::Connection& connection, const ListingScope& scope,
                             std::span<const api::Folder> folders, mutations::PendingSet& pending,
                             const WriterEnvironment& env);

// The body of `upsert_listed_folders` without its transaction (see write_listed_files): runs
// inside the caller's open transaction and answers the changed container identifiers, which
// go to `record_changed_folders` once the transaction has committed.
std::vector<std::string> write_listed_folders(db::Connection& connection, const ListingScope& scope,
                                              std::span<const api::Folder> folders,
                                              mutations::PendingSet& pending,
                                              const WriterEnvironment& env,
                                              ListingStatements& statements);
void record_changed_folders(const std::vector<std::string>& changed, const WriterEnvironment& env);

}  // namespace kestro::sync
