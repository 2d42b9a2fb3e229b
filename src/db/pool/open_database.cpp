#include "db/pool/open_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/error/causes.h"
#include "db/migrations/migrations.h"
#include "db/migrations/query_indexes.h"
#include "db/migrations/runner.h"
#include "db/pool/connection_customizer.h"
#include "db/pool/connection_manager.h"
#include "db/pool/old_database_files.h"

namespace kestro::db {
namespace {

// An error whose message already holds `inner`'s text; it keeps `inner`'s SQLite codes as its
// own cause rather than `inner` as its source, so the chained form does not repeat the text.
Error with_text_of(std::string message, const Error& inner) {
  if (const SqliteCause* cause = inner.find<SqliteCause>()) {
    return Error::with_cause(std::move(message), *cause);
  }
  return Error(std::move(message));
}

Error directory_error(const std::filesystem::path& dir, int error) {
  return Error(
      fmt::format("cannot create {}: {}", dir.string(), std::system_category().message(error)));
}

// Creates `dir` and its missing ancestors, each owner-only: the folder holds the user's data.
Status create_database_directory(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(directory_error(p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(directory_error(p, errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat info {};
    // Made by someone else in the meantime: fine when it is a folder.
    if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return fail(directory_error(*it, error));
  }
  return ok();
}

// The database holds the user's data: the file is made owner-only (0600) before SQLite first
// opens it, whatever the umask. SQLite gives the "-wal" and "-shm" files it creates the mode of
// the database file; companions left by an earlier, wider mode are narrowed too. A symbolic
// link is never followed here (SQLite opens it as before), and every failure is left for
// SQLite's own opening to report.
void make_database_files_owner_only(const std::filesystem::path& path) {
  const auto narrow = [](const std::filesystem::path& file, int flags) {
    int fd;
    do {
      fd = ::open(file.c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600) {
      (void)::fchmod(fd, 0600);  // deliberately unchecked: see above
    }
    ::close(fd);
  };
  narrow(path, O_CREAT);
  narrow(path.string() + "-wal", 0);
  narrow(path.string() + "-shm", 0);
}

}  // namespace

Result<DbPool> build_database_pool(const std::filesystem::path& path,
                                   const PoolSettings& settings) {
  OpenOptions options;
  options.mode = OpenOptions::Mode::ReadWriteCreate;
  options.uri = true;
  return DbPool::build(std::make_shared<SqliteConnectionManager>(path, options),
                       PoolConfig{.settings = settings,
                                  .customizer = std::make_shared<SqliteConnectionCustomizer>(),
                                  .error_handler = {}});
}

Status enable_wal(const DbPool& pool) {
  Result<PooledConnection> connection = pool.get();
  if (!connection) {
    return fail(std::move(connection).error().context("Failed to get connection for WAL setup"));
  }
  if (Status wal = (*connection)->execute_batch("PRAGMA journal_mode=WAL;"); !wal) {
    return fail(with_text_of(
        fmt::format("Failed to enable WAL mode (required for File Provider extension): {}",
                    wal.error().message()),
        wal.error()));
  }
  return ok();
}

Status run_database_migrations(const DbPool& pool) {
  Result<PooledConnection> connection = pool.get();
  if (!connection) {
    return fail(std::move(connection).error().context("Failed to get connection for migrations"));
  }
  auto applied = run_pending_migrations(connection->get(), MIGRATIONS);
  if (!applied) {
    return fail(with_text_of(
        fmt::format("Failed to run database migrations: {}", applied.error().message()),
        applied.error()));
  }
  if (Status indexed = create_query_indexes(connection->get()); !indexed) {
    return fail(with_text_of(
        fmt::format("Failed to create the query indexes: {}", indexed.error().message()),
        indexed.error()));
  }
  return ok();
}

Result<DbPool> open_database(const std::filesystem::path& path, const PoolSettings& settings) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    remove_old_database_files(dir);
    if (Status created = create_database_directory(dir); !created) {
      return fail(with_text_of(
          fmt::format("Failed to create database directory: {}", created.error().message()),
          created.error()));
    }
  }
  make_database_files_owner_only(path);
  Result<DbPool> pool = build_database_pool(path, settings);
  if (!pool) return fail(std::move(pool).error().context("Failed to create database pool"));
  KESTRO_TRY(enable_wal(*pool));
  KESTRO_TRY(run_database_migrations(*pool));
  return pool;
}

}  // namespace kestro::db
