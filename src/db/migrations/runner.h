// Applies the schema migrations to a database and reports which ones it holds.
//
// The version table: "kestro_schema_migrations", created on first use in the migrated
// database itself, with one row per applied migration:
//   version VARCHAR(50) PRIMARY KEY NOT NULL   the migration's version (migration_version())
//   run_on  TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP   when the row was inserted (UTC,
//                                                          "YYYY-MM-DD HH:MM:SS")
// Nothing else reads or writes it.
//
// Threads: the functions run on the caller's thread, on the connection they are given; the main
// application runs them once per opening of the database, before other users get a connection.
//
// Failures: an `Error` whose message names the migration and ends with SQLite's text; the
// SQLite error stays its source (with its `SqliteCause`). A failing migration is rolled back
// together with its version row, the run stops there, and the migrations committed before it
// stay applied, so the next run resumes with it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "db/migrations/migration.h"
#include "db/sqlite/connection.h"

namespace kestro::db {

inline constexpr std::string_view kMigrationVersionTable = "kestro_schema_migrations";

// Creates the version table when it is missing, then applies every migration of `migrations`
// whose version is not recorded, in ascending version order, each in its own immediate
// transaction together with the insertion of its version. Returns the versions applied, in the
// order applied (empty when the database was up to date). A list with an empty or duplicate
// version is refused before anything runs.
Result<std::vector<std::string>> run_pending_migrations(Connection& connection,
                                                        std::span<const Migration> migrations);

// The recorded versions, in ascending order; empty when the version table does not exist.
Result<std::vector<std::string>> applied_migration_versions(Connection& connection);

// Reverts the most recently applied migration (the highest recorded version): runs its down
// script and removes its version row in one transaction. Returns the reverted version, or none
// when nothing is recorded. A recorded version missing from `migrations` is an error. The
// application itself never reverts; this serves development and tests.
Result<std::optional<std::string>> revert_last_migration(Connection& connection,
                                                         std::span<const Migration> migrations);

}  // namespace kestro::db
