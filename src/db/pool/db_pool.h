// A pool of SQLite connections to one database file, and the connection a checkout lends.
//
// `DbPool` is a shared handle: copies share one pool, which lives until the last copy goes.
// Building it starts `PoolSettings::thread_count` background threads that open connections
// until the pool holds `max_size` of them (every new connection first passes the customizer's
// `on_acquire`), and that sweep out, every `reaper_rate`, idle connections older than
// `idle_timeout` or opened longer than `max_lifetime` ago, opening replacements. A failed
// attempt is handed to the pool's error handler (by default an ERROR log line), remembered as
// the last connection error and retried after a back-off.
//
// `PooledConnection` is the connection of one checkout: its holder alone uses it, and it goes
// back to the pool when the object goes (RAII). A connection handed back inside an open
// transaction is rolled back first, and dropped when that fails, so no holder ever inherits
// another one's transaction. A checked-out connection keeps the pool's state alive: when the
// last `DbPool` handle has gone, the threads stop and idle connections close at once, and
// each checked-out connection closes when its holder releases it.
//
// Threads: `DbPool` and its copies may be used from any thread at the same time. A
// `PooledConnection` may move between threads but is used by one at a time.
//
// Failures: building fails when the settings are unusable, when a thread cannot start, or
// when the pool does not hold `max_size` connections within `connection_timeout`. A checkout
// fails when no connection becomes free in time. Both time-outs are the error "Timed out
// waiting for a database connection", whose source is the last connection error when there
// was one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "core/error/error.h"
#include "db/pool/connection_customizer.h"
#include "db/pool/connection_manager.h"
#include "db/pool/pool_settings.h"
#include "db/sqlite/connection.h"

namespace kestro::db {

namespace detail {
class PoolCore;
class PoolHandle;
}  // namespace detail

// Receives every failed connection attempt, on the pool's thread that made it. Must not throw
// and must not use the pool.
using PoolErrorHandler = std::function<void(const Error&)>;

// The default handler: logs "Failed to open a pooled database connection" at ERROR with the
// field `error` (target "kestro_desktop_lib::db").
void log_pool_connection_error(const Error& error);

struct PoolConfig {
  PoolSettings settings;
  // Runs on every new connection; none means no set-up.
  std::shared_ptr<const ConnectionCustomizer> customizer;
  // Empty means `log_pool_connection_error`.
  PoolErrorHandler error_handler;
};

// What the pool holds at one moment.
struct PoolState {
  std::size_t connections = 0;       // open: idle and checked out
  std::size_t idle_connections = 0;  // open and free
};

class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();  // hands the connection back

  Connection& get() { return *connection_; }
  Connection& operator*() { return *connection_; }
  Connection* operator->() { return &*connection_; }

 private:
  friend class detail::PoolCore;
  PooledConnection(std::shared_ptr<detail::PoolCore> core, Connection connection,
                   std::chrono::steady_clock::time_point opened_at);
  void give_back();

  std::shared_ptr<detail::PoolCore> core_;
  std::optional<Connection> connection_;
  std::chrono::steady_clock::time_point opened_at_;
};

class DbPool {
 public:
  // Builds the pool and waits until it holds `max_size` connections (see the file comment).
  static Result<DbPool> build(std::shared_ptr<const ConnectionManager> manager,
                              PoolConfig config = {});

  // Checks out a connection, waiting up to the settings' `connection_timeout`.
  Result<PooledConnection> get() const;
  Result<PooledConnection> get_timeout(std::chrono::milliseconds timeout) const;
  // A free connection now, or none (no waiting).
  std::optional<PooledConnection> try_get() const;

  PoolState state() const;
  const PoolSettings& settings() const;

 private:
  explicit DbPool(std::shared_ptr<detail::PoolHandle> handle) : handle_(std::move(handle)) {}

  std::shared_ptr<detail::PoolHandle> handle_;
};

}  // namespace kestro::db
