// Opening the signed-in user's database for the main application, and the pieces of it that
// the File Provider extension shares.
//
// `open_database(path)` removes database files of other generations from the file's folder,
// creates the folder (owner-only, 0700, with every missing ancestor), creates the file
// owner-only (0600, so the "-wal" and "-shm" files SQLite adds are 0600 too; wider modes of
// existing files are narrowed), builds the pool (ten
// connections, each set up by `SqliteConnectionCustomizer`), switches the file to
// write-ahead logging, applies the pending migrations and creates the query indexes after them
// (db/migrations/query_indexes.h). It blocks the calling thread while
// the pool opens (up to the checkout time-out per waiting step) and takes no lock of the
// application state. A path without a parent folder skips the clean-up and the folder.
//
// The extension opens the same file with `build_database_pool` and `enable_wal`: the same
// settings and set-up, no clean-up, no migrations.
//
// Failures (every connection and pool made so far is released first):
//   "Failed to create database directory: {}"      the file system's error
//   "Failed to create database pool"               source: the pool's time-out error
//   "Failed to get connection for WAL setup"       source: the checkout error
//   "Failed to enable WAL mode (required for File Provider extension): {}"   SQLite's error
//   "Failed to get connection for migrations"      source: the checkout error
//   "Failed to run database migrations: {}"        the migration runner's error
//   "Failed to create the query indexes: {}"       SQLite's error
// Where the message ends with "{}" it holds the underlying error's text, and the SQLite
// result codes stay reachable through `find<SqliteCause>()`.
#pragma once

#include <filesystem>

#include "core/error/error.h"
#include "db/pool/db_pool.h"
#include "db/pool/pool_settings.h"

namespace kestro::db {

Result<DbPool> open_database(const std::filesystem::path& path, const PoolSettings& settings = {});

// The pool over connections to `path`, each set up by `SqliteConnectionCustomizer`; the
// pool's own error when it cannot hold its connections in time.
Result<DbPool> build_database_pool(const std::filesystem::path& path,
                                   const PoolSettings& settings = {});

// Runs "PRAGMA journal_mode=WAL;" on one connection of the pool. The journal mode belongs to
// the file, so this switches every connection of both executables.
Status enable_wal(const DbPool& pool);

// Applies the pending migrations of `MIGRATIONS` on one connection of the pool, then creates
// the query indexes.
Status run_database_migrations(const DbPool& pool);

}  // namespace kestro::db
