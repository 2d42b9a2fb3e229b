// How a pool opens and checks its connections.
//
// `ConnectionManager` is the pool's source of connections; `SqliteConnectionManager` opens
// connections to one database file (read-write, creating the file when missing, URI names
// accepted). Implementations are shared by the pool's threads and must be safe to call from
// several threads at once. Failures are returned as errors (SQLite's own, with `SqliteCause`).
#pragma once

#include <filesystem>

#include "core/error/error.h"
#include "db/sqlite/connection.h"

namespace kestro::db {

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;

  // Opens a new connection.
  virtual Result<Connection> connect() const = 0;
  // Checks that an open connection still works (run before every checkout).
  virtual Status is_valid(Connection& connection) const = 0;
};

class SqliteConnectionManager final : public ConnectionManager {
 public:
  explicit SqliteConnectionManager(std::filesystem::path file, OpenOptions options = {});

  Result<Connection> connect() const override;
  // Runs an empty batch: cheap, and fails on a closed or unusable handle.
  Status is_valid(Connection& connection) const override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  OpenOptions options_;
};

}  // namespace kestro::db
