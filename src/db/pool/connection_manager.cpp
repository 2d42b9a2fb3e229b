/*
 * Opens connections from the path and options fixed at construction and changes no state
 * afterwards, so every `connect()` starts from the same values.
 */
#include "db/pool/connection_manager.h"

#include <utility>

namespace kestro::db {

SqliteConnectionManager::SqliteConnectionManager(std::filesystem::path file, OpenOptions options)
    : file_(std::move(file)), options_(options) {}

Result<Connection> SqliteConnectionManager::connect() const {
  return Connection::open(file_, options_);
}

Status SqliteConnectionManager::is_valid(Connection& connection) const {
  return connection.execute_batch("");
}

}  // namespace kestro::db
