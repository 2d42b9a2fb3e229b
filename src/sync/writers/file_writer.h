// Writing the files and notes of one folder listing into `workspace_files` or `share_files`.
//
// One immediate transaction per listing. The temporary rows at the listing's place are read
// with one query (none when the container holds none), the stored rows of the listed files
// with another; then, for each listed file, in order:
//   - a temporary row ("temp_" id) at the same parent and name is the local addition the
//     service now lists: it is deleted, and queued mutation and upload jobs naming the temporary
//     id are rewritten to the listed id; a listed file with a job of its own pending is the
//     older file leaving that name (git's checkout deletes a file and writes a new one), and
//     takes in no temporary row;
//   - a node with a queued or pushed removal is marked seen and left alone (not even
//     refreshed), except that a deletion the service accepted before the walk is refuted by
//     the listing (the job is recorded to end failed) and the file written as listed, so that
//     it shows again; a pending rename or move that the service already shows is marked confirmed
//     and the row only refreshed; one it does not show yet only refreshes the row; one the
//     service overrode (a name or parent that is neither the job's old nor its new value) is
//     marked conflicted and the service's values are written;
//   - a name that changed on the service is recorded as a "rename" in the transfer history;
//   - a file listed with size 0 keeps, in `zero_since`, the stamp of the listing that first saw
//     it empty, and is written like any other file however long it stays empty (a file the
//     service lists is never queued for deletion, nor left for the stale-row sweep, for being
//     empty); a size other than 0 clears `zero_since`;
//   - otherwise the row is upserted with the listed values.
// After the commit, each resolved temporary file is appended to "resolved_temps"
// ("wsfile:<temp id>" / "shfile:<temp id>") and the File Provider is signalled once. A
// listing whose transaction rolls back records and signals nothing.
//
// Failures: only the transaction itself fails the call, with "Failed to begin transaction: "
// (nothing written) or "Failed to commit transaction: " (rolled back) followed by SQLite's text
// (its codes reachable through `find<SqliteCause>()`); the caller then counts the listing as
// incomplete. A failing file is logged with its id and skipped. Log targets
// "kestro_desktop_lib::sync::workspace" and "kestro_desktop_lib::sync::share".
//
// Threads: the node sync's thread, which holds the connection; the pending set's marks take
// its own locks.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "db/sqlite/connection.h"
#include "jobs/mutations/pending_set.h"
#include "sync/writers/listed_file.h"
#include "sync/writers/listing_scope.h"
#include "sync/writers/listing_statements.h"

namespace kestro::sync {

// `scope.kind` picks the tables.
Status upsert_listed_files(db::Connection& connection, const ListingScope& scope,
                           std::span<const ListedFile> files, mutations::PendingSet& pending,
                           const WriterEnvironment& env);

// The body of `upsert_listed_files` without its transaction, for a writer that groups several
// listings into one: runs inside the caller's open transaction, with the statements the writer
// keeps (listing_statements.h; `forget_temp_rows` at each transaction's start), and answers
// the temporary ids it removed. Once the transaction has committed (and only then), the caller
// hands them to `record_resolved_file_temps`.
std::vector<std::string> write_listed_files(db::Connection& connection, const ListingScope& scope,
                                            std::span<const ListedFile> files,
                                            mutations::PendingSet& pending,
                                            const WriterEnvironment& env,
                                            ListingStatements& statements);
void record_resolved_file_temps(api::ContainerType kind, const std::vector<std::string>& temp_ids,
                                const WriterEnvironment& env);

// The same with the kind fixed (`scope.kind` is ignored).
Status upsert_workspace_files(db::Connection& connection, const ListingScope& scope,
                              std::span<const ListedFile> files, mutations::PendingSet& pending,
                              const WriterEnvironment& env);
Status upsert_share_files(db::Connection& connection, const ListingScope& scope,
                          std::span<const ListedFile> files, mutations::PendingSet& pending,
                          const WriterEnvironment& env);

}  // namespace kestro::sync
