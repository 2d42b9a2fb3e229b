// The user's database opened the way the application opens it (`db::open_database`: folder,
// write-ahead logging, migrations) at a path inside a test's temporary folder.
//
// `UserDatabase` owns the pool and one connection checked out of it for the test's own
// reads and writes; other connections come from `pool()`. Use it from the test's thread.
//
// Failures: `open` fails the test fatally (wrap it in ASSERT_NO_FATAL_FAILURE);
// `open_user_database` adds a failure and answers none.
#pragma once

#include <filesystem>
#include <optional>

#include "db/pool/db_pool.h"
#include "db/sqlite/connection.h"

namespace kestro::testing {

std::optional<db::DbPool> open_user_database(const std::filesystem::path& file);

class UserDatabase {
 public:
  void open(const std::filesystem::path& file);

  // The held connection and the pool; only after a successful `open`.
  db::Connection& connection() { return **connection_; }
  db::DbPool& pool() { return *pool_; }

 private:
  std::optional<db::DbPool> pool_;
  std::optional<db::PooledConnection> connection_;  // goes back before the pool goes
};

}  // namespace kestro::testing
