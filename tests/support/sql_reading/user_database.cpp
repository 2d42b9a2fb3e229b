/*
 * Opens a user database through `db::open_database` in two forms: one hands the pool to the
 * caller, or none after a non-fatal failure; the other keeps the pool and then a connection
 * checked out of it.
 */
#include "support/sql_reading/user_database.h"

#include <gtest/gtest.h>

#include <utility>

#include "db/pool/open_database.h"

namespace kestro::testing {

std::optional<db::DbPool> open_user_database(const std::filesystem::path& file) {
  auto pool = db::open_database(file);
  EXPECT_TRUE(pool) << file << ": " << pool.error().chain();
  if (!pool) return std::nullopt;
  return std::move(*pool);
}

void UserDatabase::open(const std::filesystem::path& file) {
  auto pool = db::open_database(file);
  ASSERT_TRUE(pool) << file << ": " << pool.error().chain();
  pool_.emplace(std::move(*pool));
  auto connection = pool_->get();
  ASSERT_TRUE(connection) << connection.error().chain();
  connection_.emplace(std::move(*connection));
}

}  // namespace kestro::testing
