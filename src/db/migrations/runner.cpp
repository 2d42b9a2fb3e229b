/*
 * Brings a database up to a given migration list, or takes its last applied migration back, with a
 * version table as the record of what has run. Both directions first index the list by version,
 * then compare it with the recorded versions. Applying handles each pending migration in its own
 * transaction, so a failure keeps those before it; reverting does its reading, its script and the
 * removal of the record in a single one.
 */
#include "db/migrations/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "db/sqlite/transaction.h"

namespace kestro::db {
namespace {

// The texts on the version table. Its name is a constant of ours, the only name spliced in.
struct VersionTableSql {
  // IF NOT EXISTS allows this to run on every start. run_on fills itself, since the insert names
  // only version.
  std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  version VARCHAR(50) PRIMARY KEY NOT NULL,\n"
      "  run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
      ");",
      kMigrationVersionTable);
  // The order matters to revert_last_migration, which takes the last element as the version to
  // undo.
  std::string select_all =
      fmt::format("SELECT version FROM {} ORDER BY version ASC", kMigrationVersionTable);
  std::string select_one =
      fmt::format("SELECT version FROM {} WHERE version = ? LIMIT 1", kMigrationVersionTable);
  std::string insert = fmt::format("INSERT INTO {} (version) VALUES (?)", kMigrationVersionTable);
  std::string remove = fmt::format("DELETE FROM {} WHERE version = ?", kMigrationVersionTable);
};

// Built on first use; a function-local static is initialised once even when several threads arrive
// together.
const VersionTableSql& sql() {
  static const VersionTableSql texts;
  return texts;
}

constexpr std::string_view kVersionTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1";

// The message is formatted before the cause is moved from, as it quotes the cause's text.
Error migration_error(std::string_view what, std::string_view id, Error cause) {
  std::string message = fmt::format("Failed to {} migration {}: {}", what, id, cause.message());
  return std::move(cause).context(std::move(message));
}

// The migrations keyed by version; refuses lists whose versions do not identify them.
Result<std::map<std::string, const Migration*>> by_version(std::span<const Migration> migrations) {
  // The map points into the caller's span, so the list has to outlive it.
  std::map<std::string, const Migration*> versions;
  for (const Migration& migration : migrations) {
    std::string version = migration_version(migration.id);
    if (version.empty()) {
      return fail(fmt::format("Migration {} has no version", migration.id));
    }
    // The key is copied, not moved, because the error text below still needs version.
    auto [it, inserted] = versions.emplace(version, &migration);
    if (!inserted) {
      return fail(fmt::format("Migrations {} and {} have the same version {}", it->second->id,
                              migration.id, version));
    }
  }
  return versions;
}

Result<std::vector<std::string>> read_versions(Connection& connection) {
  KESTRO_ASSIGN_OR_RETURN(auto rows, connection.query(sql().select_all, {}, false));
  std::vector<std::string> versions;
  versions.reserve(rows.size());
  for (const Row& row : rows) {
    const auto* text = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
    if (text == nullptr) {
      return fail(
          fmt::format("The table {} holds a version that is not text", kMigrationVersionTable));
    }
    versions.push_back(*text);
  }
  return versions;
}

Status apply(Connection& connection, const Migration& migration, const std::string& version,
             bool& applied) {
  const BindValue binds[] = {version};
  applied = false;
  // Here the script takes effect before its version is recorded. If the insert fails, the version
  // stays pending and the next run executes the script again.
  if (!migration.run_in_transaction) {
    KESTRO_TRY(connection.execute_batch(migration.up));
    KESTRO_TRY(connection.execute(sql().insert, binds, false));
    applied = true;
    return ok();
  }
  KESTRO_ASSIGN_OR_RETURN(auto transaction, ImmediateTransaction::begin(connection));
  // Another connection may have applied it since the versions were read; the write lock held
  // from here on makes this check final.
  KESTRO_ASSIGN_OR_RETURN(auto recorded, connection.query_first(sql().select_one, binds, false));
  // Nothing was changed, so this commit only ends the transaction; applied stays false and the
  // version is left out of the caller's result.
  if (recorded) return transaction.commit();
  KESTRO_TRY(connection.execute_batch(migration.up));
  KESTRO_TRY(connection.execute(sql().insert, binds, false));
  KESTRO_TRY(transaction.commit());
  // Set after the commit, so a migration whose commit failed is not reported as applied.
  applied = true;
  return ok();
}

}  // namespace

Result<std::vector<std::string>> run_pending_migrations(Connection& connection,
                                                        std::span<const Migration> migrations) {
  KESTRO_ASSIGN_OR_RETURN(auto known, by_version(migrations));
  if (auto created = connection.execute_batch(sql().create); !created) {
    std::string message = fmt::format("Failed to create the migration version table {}: {}",
                                      kMigrationVersionTable, created.error().message());
    return fail(std::move(created).error().context(std::move(message)));
  }
  KESTRO_ASSIGN_OR_RETURN(auto recorded, read_versions(connection));
  // Matching is by version, not by the highest one recorded: with 1 and 3 recorded out of 1, 2 and
  // 3, migration 2 still runs. A recorded version that the list lacks erases nothing and is
  // ignored.
  for (const std::string& version : recorded) known.erase(version);

  // The map is ordered by version text: ascending version order.
  std::vector<std::string> applied;
  for (const auto& [version, migration] : known) {
    bool ran = false;
    if (Status status = apply(connection, *migration, version, ran); !status) {
      return fail(migration_error("apply", migration->id, std::move(status).error()));
    }
    if (ran) applied.push_back(version);
  }
  return applied;
}

Result<std::vector<std::string>> applied_migration_versions(Connection& connection) {
  const BindValue binds[] = {std::string(kMigrationVersionTable)};
  KESTRO_ASSIGN_OR_RETURN(auto exists, connection.query_first(kVersionTableExists, binds, false));
  // Checking for the table first keeps this a pure read: a database never migrated gives an empty
  // list, not an error, and no table is created.
  if (!exists) return std::vector<std::string>();
  return read_versions(connection);
}

Result<std::optional<std::string>> revert_last_migration(Connection& connection,
                                                         std::span<const Migration> migrations) {
  KESTRO_ASSIGN_OR_RETURN(auto known, by_version(migrations));
  KESTRO_ASSIGN_OR_RETURN(auto transaction, ImmediateTransaction::begin(connection));
  // Read inside the immediate transaction, so no other connection can change the recorded versions
  // before the removal below.
  KESTRO_ASSIGN_OR_RETURN(auto recorded, applied_migration_versions(connection));
  if (recorded.empty()) {
    KESTRO_TRY(transaction.commit());
    return std::optional<std::string>();
  }
  // This is the greatest version text, not necessarily the migration that ran most recently.
  const std::string& version = recorded.back();
  auto it = known.find(version);
  if (it == known.end()) {
    return fail(
        fmt::format("The applied migration version {} is not in the migration list", version));
  }
  const Migration& migration = *it->second;
  const BindValue binds[] = {version};
  // Each step runs only if the one before succeeded, so the first error reaches the shared message
  // below. The map call drops the statement's result value to fit the Status.
  Status reverted = connection.execute_batch(migration.down);
  if (reverted) reverted = connection.execute(sql().remove, binds, false).map([](auto) {});
  if (reverted) reverted = transaction.commit();
  if (!reverted) return fail(migration_error("revert", migration.id, std::move(reverted).error()));
  return std::optional<std::string>(version);
}

}  // namespace kestro::db
