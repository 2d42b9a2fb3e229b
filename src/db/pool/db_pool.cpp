/*
 * Keeps a fixed number of connections open with background threads and lends them out one holder
 * at a time. The shared state sits in `PoolCore` under one mutex: the threads add connections to
 * `idle_`, a checkout takes one off, and the `PooledConnection` destructor puts it back. Waiting
 * uses two condition variables, one for the threads and one for checkouts and the build. Opening,
 * checking and closing a connection mostly happen with the mutex released, so that slow SQLite
 * work does not hold up other users. `PoolHandle` owns the threads, while lent connections share
 * only the core.
 */
#include "db/pool/db_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/thread.h"
#include "db/pool/log_target.h"

namespace kestro::db {
namespace detail {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// State shared by the threads, the checkouts and the lent connections. It can outlive the threads,
// because each `PooledConnection` holds a reference to it.
class PoolCore {
 public:
  PoolCore(std::shared_ptr<const ConnectionManager> manager, PoolConfig config)
      : manager_(std::move(manager)), config_(std::move(config)) {
    // Filled in once here, so `work()` can call the handler without testing for an empty one.
    if (!config_.error_handler) config_.error_handler = log_pool_connection_error;
    next_sweep_ = SteadyClock::now() + config_.settings.reaper_rate;
  }

  const PoolSettings& settings() const { return config_.settings; }

  // The loop of one background thread: open missing connections, sweep when due.
  void work();

  // Waits until the pool holds `max_size` connections; false when the time ran out first.
  bool wait_until_full(SteadyTime deadline);

  // `self` must be the shared pointer to this same object; the lent connection keeps a copy for
  // its return. No `deadline` means no waiting.
  Result<PooledConnection> checkout(const std::shared_ptr<PoolCore>& self,
                                    std::optional<SteadyTime> deadline);

  void give_back(Connection connection, SteadyTime opened_at);

  // Stops the threads' loops and closes the idle connections.
  void shut_down();

  PoolState state() const {
    std::lock_guard lock(mutex_);
    return PoolState{.connections = open_, .idle_connections = idle_.size()};
  }

  Error timeout_error() const {
    std::lock_guard lock(mutex_);
    return timeout_error_locked();
  }

 private:
  // `opened_at` travels with the connection through every checkout, whereas `idle_since` starts
  // afresh at each return.
  struct Idle {
    Connection connection;
    SteadyTime opened_at;
    SteadyTime idle_since;
  };

  // The caller must hold `mutex_`, which is not recursive; that is why `checkout()` uses this form
  // and not `timeout_error()`. A later successful open does not clear `last_error_`, so the source
  // may predate it.
  Error timeout_error_locked() const {
    constexpr const char* kTimedOut = "Timed out waiting for a database connection";
    return last_error_ ? last_error_->context(kTimedOut) : Error(kTimedOut);
  }

  bool sweeping() const {
    return config_.settings.idle_timeout.has_value() || config_.settings.max_lifetime.has_value();
  }

  // Attempts under way count as well, so that threads working in parallel do not overshoot. With
  // `max_size` 4, two open and two opening, a third thread gets false and sleeps.
  bool wants_connection(SteadyTime now) const {
    return open_ + opening_ < config_.settings.max_size && now >= retry_at_;
  }

  // Called without the mutex: it reads only `manager_` and `config_`, which do not change after
  // construction.
  Result<Connection> open_one() const {
    KESTRO_ASSIGN_OR_RETURN(Connection connection, manager_->connect());
    if (config_.customizer) KESTRO_TRY(config_.customizer->on_acquire(connection));
    return connection;
  }

  // Moves the idle connections the sweep closes out of the pool (the caller closes them
  // without holding the lock).
  std::vector<Connection> take_expired(SteadyTime now);

  // Doubles the wait for each further failure in a row, up to the maximum. With a base of 100 ms
  // and a maximum of 1000 ms, the first failure waits 100, the third 400, and the fifth reaches
  // 1600 and is cut to 1000.
  std::chrono::milliseconds backoff() const {
    const PoolSettings& s = config_.settings;
    std::chrono::milliseconds wait = s.retry_backoff;
    for (std::size_t i = 1; i < failures_ && wait < s.retry_backoff_max; ++i) wait *= 2;
    return std::min(wait, s.retry_backoff_max);
  }

  const std::shared_ptr<const ConnectionManager> manager_;
  PoolConfig config_;

  // Guards the fields below it; the condition variables are waited on with it.
  mutable std::mutex mutex_;
  std::condition_variable work_changed_;  // wakes the background threads
  std::condition_variable available_;     // wakes checkouts and the build
  std::deque<Idle> idle_;
  std::size_t open_ = 0;     // idle and checked out
  std::size_t opening_ = 0;  // attempts under way
  std::optional<Error> last_error_;
  std::size_t failures_ = 0;  // failed attempts in a row
  SteadyTime retry_at_{};
  SteadyTime next_sweep_{};
  bool shut_down_ = false;
};

// Each pass does at most one job and then starts over, because the clock and the shared state may
// have moved on while the lock was released.
void PoolCore::work() {
  std::unique_lock lock(mutex_);
  while (!shut_down_) {
    const SteadyTime now = SteadyClock::now();
    if (sweeping() && now >= next_sweep_) {
      // Set before the lock is released, so the other threads see this sweep as taken and do not
      // repeat it.
      next_sweep_ = now + config_.settings.reaper_rate;
      std::vector<Connection> expired = take_expired(now);
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();
        lock.lock();
      }
      continue;
    }
    if (wants_connection(now)) {
      // Reserves the place in the pool before unlocking; it is given up once the attempt has
      // ended, whatever its result.
      ++opening_;
      lock.unlock();
      Result<Connection> opened = open_one();
      const SteadyTime opened_at = SteadyClock::now();
      lock.lock();
      --opening_;
      if (opened) {
        if (shut_down_) break;  // the connection closes with `opened`
        idle_.push_back(Idle{std::move(*opened), opened_at, opened_at});
        ++open_;
        failures_ = 0;
        available_.notify_all();
      } else {
        ++failures_;
        // Counted from the end of the attempt, so a slow failure does not use up its own back-off.
        // `failures_` must already include this attempt.
        retry_at_ = opened_at + backoff();
        last_error_ = opened.error();
        // Threads waiting for the back-off to end must re-read the new retry time.
        work_changed_.notify_all();
        // The handler is foreign code and may be slow, so it runs without the lock.
        lock.unlock();
        config_.error_handler(opened.error());
        lock.lock();
      }
      continue;
    }
    // Sleep until the next sweep, the end of a back-off, or a change.
    std::optional<SteadyTime> wake;
    if (sweeping()) wake = next_sweep_;
    // Only a pool with room has a reason to wake for `retry_at_`; a full one waits for a sweep or
    // a notification.
    if (open_ + opening_ < config_.settings.max_size) {
      wake = wake ? std::min(*wake, retry_at_) : retry_at_;
    }
    if (wake) {
      work_changed_.wait_until(lock, *wake);
    } else {
      work_changed_.wait(lock);
    }
  }
}

// The caller must hold `mutex_`. Lent connections are not in `idle_`, so age alone does not close
// them while in use. With a lifetime of 30 minutes, one opened 31 minutes ago goes even if it was
// returned a minute ago.
std::vector<Connection> PoolCore::take_expired(SteadyTime now) {
  const PoolSettings& s = config_.settings;
  std::vector<Connection> expired;
  for (auto it = idle_.begin(); it != idle_.end();) {
    const bool idle_too_long = s.idle_timeout && now - it->idle_since >= *s.idle_timeout;
    const bool too_old = s.max_lifetime && now - it->opened_at >= *s.max_lifetime;
    if (idle_too_long || too_old) {
      expired.push_back(std::move(it->connection));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  return expired;
}

// A shutdown also ends the wait, but is reported as false.
bool PoolCore::wait_until_full(SteadyTime deadline) {
  std::unique_lock lock(mutex_);
  return available_.wait_until(lock, deadline, [&] {
    return open_ >= config_.settings.max_size || shut_down_;
  }) && !shut_down_;
}

Result<PooledConnection> PoolCore::checkout(const std::shared_ptr<PoolCore>& self,
                                            std::optional<SteadyTime> deadline) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Idle connections are tried before the deadline is looked at, so even a zero timeout or
    // `try_get()` can succeed.
    if (!idle_.empty()) {
      // The most recently returned connection: its statement cache is the warmest.
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      if (!config_.settings.test_on_check_out) {
        return PooledConnection(self, std::move(entry.connection), entry.opened_at);
      }
      // While it is checked, the connection is out of `idle_` but still counted in `open_`, so no
      // other checkout can take it and no replacement is opened yet.
      lock.unlock();
      Status valid = manager_->is_valid(entry.connection);
      if (valid) return PooledConnection(self, std::move(entry.connection), entry.opened_at);
      { Connection dropped = std::move(entry.connection); }
      lock.lock();
      // Lowered only after the dropped connection has closed; the woken thread then finds room for
      // a replacement, and this loop tries the next idle one.
      --open_;
      last_error_ = std::move(valid).error();
      work_changed_.notify_one();
      continue;
    }
    if (shut_down_) return fail("The database pool is shut down");
    if (!deadline || SteadyClock::now() >= *deadline) return fail(timeout_error_locked());
    // A wake-up promises nothing, since another checkout may have been faster; the loop looks
    // again.
    available_.wait_until(lock, *deadline);
  }
}

// Works on the connection before taking the lock: the holder has let go and the pool does not list
// it yet, so nobody else can reach it.
void PoolCore::give_back(Connection connection, SteadyTime opened_at) {
  bool broken = !connection.is_open();
  if (!broken && connection.in_transaction()) {
    // A holder left a transaction open: roll it back rather than hand it to the next holder.
    KESTRO_LOG_WARN(kDbLogTarget, "Rolled back a transaction left open on a pooled connection");
    // A rollback that reports success is still checked against the connection's actual transaction
    // state.
    broken = !connection.execute_batch("ROLLBACK").has_value() || connection.in_transaction();
  }
  std::unique_lock lock(mutex_);
  if (shut_down_ || broken) {
    if (!shut_down_) {
      --open_;
      work_changed_.notify_one();
    }
    lock.unlock();
    return;  // the connection closes here
  }
  idle_.push_back(Idle{std::move(connection), opened_at, SteadyClock::now()});
  available_.notify_all();
}

// The idle connections are moved to a local that outlives the locked block, so they close after
// the mutex is free and the waiters have been notified.
void PoolCore::shut_down() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    closing.swap(idle_);
    open_ -= closing.size();
  }
  work_changed_.notify_all();
  available_.notify_all();
}

// Owns the background threads; the last `DbPool` copy holds the last reference.
class PoolHandle {
 public:
  explicit PoolHandle(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
  PoolHandle(const PoolHandle&) = delete;
  PoolHandle& operator=(const PoolHandle&) = delete;
  ~PoolHandle() {
    // Must come before the join, which would otherwise wait for loops that have not been told to
    // end.
    core_->shut_down();
    threads_.clear();  // joins
  }

  Status start_threads() {
    for (std::size_t i = 0; i < core_->settings().thread_count; ++i) {
      // A plain pointer is enough, because the destructor joins the threads before `core_` is
      // released.
      PoolCore* core = core_.get();
      KESTRO_ASSIGN_OR_RETURN(
          runtime::Thread thread,
          runtime::spawn(runtime::ThreadOptions{.name = fmt::format("kestro-db-{}", i)},
                         [core] { core->work(); }));
      threads_.push_back(std::move(thread));
    }
    return ok();
  }

  const std::shared_ptr<PoolCore>& core() const { return core_; }

 private:
  std::shared_ptr<PoolCore> core_;
  std::vector<runtime::Thread> threads_;
};

}  // namespace detail

void log_pool_connection_error(const Error& error) {
  KESTRO_LOG_ERROR(kDbLogTarget, "Failed to open a pooled database connection",
                   log::field("error", error));
}

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolCore> core, Connection connection,
                                   std::chrono::steady_clock::time_point opened_at)
    : core_(std::move(core)), connection_(std::move(connection)), opened_at_(opened_at) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : core_(std::move(other.core_)),
      connection_(std::move(other.connection_)),
      opened_at_(other.opened_at_) {
  // Moving from an optional leaves it engaged, so it is emptied explicitly.
  other.connection_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the new one takes its place.
    give_back();
    core_ = std::move(other.core_);
    connection_ = std::move(other.connection_);
    other.connection_.reset();
    opened_at_ = other.opened_at_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

// Does nothing on a moved-from object, whose core and connection are both gone.
void PooledConnection::give_back() {
  if (core_ && connection_) core_->give_back(std::move(*connection_), opened_at_);
  connection_.reset();
  core_.reset();
}

Result<DbPool> DbPool::build(std::shared_ptr<const ConnectionManager> manager, PoolConfig config) {
  if (!manager) return fail("The database pool has no connection manager");
  const PoolSettings& s = config.settings;
  if (s.max_size == 0) return fail("The database pool needs room for at least one connection");
  if (s.thread_count == 0) return fail("The database pool needs at least one thread");
  if (s.reaper_rate <= std::chrono::milliseconds::zero()) {
    return fail("The database pool's sweep interval must be positive");
  }
  // Taken before the threads start, so their start-up counts against the timeout, and before
  // `config` is moved away, since `s` refers into it.
  const auto deadline = std::chrono::steady_clock::now() + s.connection_timeout;
  auto core = std::make_shared<detail::PoolCore>(std::move(manager), std::move(config));
  // From here on, an early return destroys the handle, which stops and joins the threads already
  // started.
  auto handle = std::make_shared<detail::PoolHandle>(core);
  KESTRO_TRY(handle->start_threads());
  if (!core->wait_until_full(deadline)) return fail(core->timeout_error());
  return DbPool(std::move(handle));
}

Result<PooledConnection> DbPool::get() const { return get_timeout(settings().connection_timeout); }

Result<PooledConnection> DbPool::get_timeout(std::chrono::milliseconds timeout) const {
  const auto& core = handle_->core();
  return core->checkout(core, std::chrono::steady_clock::now() + timeout);
}

// Every failure becomes none, a shut-down pool included; the error itself is dropped.
std::optional<PooledConnection> DbPool::try_get() const {
  const auto& core = handle_->core();
  Result<PooledConnection> connection = core->checkout(core, std::nullopt);
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

PoolState DbPool::state() const { return handle_->core()->state(); }

const PoolSettings& DbPool::settings() const { return handle_->core()->settings(); }

}  // namespace kestro::db
