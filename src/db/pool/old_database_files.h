// The clean-up of database files of other schema generations in a user's database folder.
//
// Runs on the caller's thread, before the pool opens. Nothing here fails the caller: every
// problem is logged (target "kestro_desktop_lib::db") and the clean-up goes on.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestro::db {

// Whether a folder entry of this name is a database file of another generation: a name that
// begins with "sync_v", contains ".db" and does not begin with the current file name (so the
// current file and its "-wal" and "-shm" companions stay), or a name of the older, unversioned
// file and its companions ("sync.db", "sync.db-wal", ...).
bool is_old_database_file_name(std::string_view name);

// Removes (as files) the entries of `dir` whose names `is_old_database_file_name` accepts, in
// the order the listing yields them. Logs WARN "Failed to read DB directory for cleanup"
// (`error`, `dir`) when the folder cannot be listed, INFO "Removing old database file"
// (`file`) before each removal and WARN "Failed to remove old database file" (`error`, `file`)
// when one fails. Entries that cannot be read are skipped without a log.
void remove_old_database_files(const std::filesystem::path& dir);

}  // namespace kestro::db
