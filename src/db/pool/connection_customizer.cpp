/*
 * Sends the busy-timeout statement to SQLite as a batch and passes the batch's status on
 * unchanged.
 */
#include "db/pool/connection_customizer.h"

namespace kestro::db {

Status SqliteConnectionCustomizer::on_acquire(Connection& connection) const {
  return connection.execute_batch(kBusyTimeoutStatement);
}

std::string SqliteConnectionCustomizer::debug_name() const { return "SqliteConnectionCustomizer"; }

}  // namespace kestro::db
