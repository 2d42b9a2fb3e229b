// Per-connection set-up that a pool runs on every connection it opens.
//
// `on_acquire` runs on the pool's opening thread right after a connection was opened and
// before anyone uses it; an error makes that attempt fail (the pool drops the connection,
// reports the error and tries again later). Customizers are shared by the pool's threads and
// must be safe to call from several threads at once.
//
// `SqliteConnectionCustomizer` is the set-up of every connection to the user's database, in
// both executables: it sets the busy timeout, so that a statement meeting another
// connection's lock waits up to 5000 ms instead of failing at once.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"
#include "db/sqlite/connection.h"

namespace kestro::db {

class ConnectionCustomizer {
 public:
  virtual ~ConnectionCustomizer() = default;

  virtual Status on_acquire(Connection& connection) const = 0;
  // A short name for diagnostics.
  virtual std::string debug_name() const = 0;
};

class SqliteConnectionCustomizer final : public ConnectionCustomizer {
 public:
  static constexpr std::string_view kBusyTimeoutStatement = "PRAGMA busy_timeout = 5000;";

  // Runs `kBusyTimeoutStatement` as a batch; returns SQLite's error when it fails.
  Status on_acquire(Connection& connection) const override;
  // "SqliteConnectionCustomizer"
  std::string debug_name() const override;
};

}  // namespace kestro::db
