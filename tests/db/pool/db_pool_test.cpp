// The pool over real SQLite files: filling up, checkouts and their time limit, shared handles,
// the set-up hook, validation, the sweep, failed attempts and what happens to connections
// handed back or outliving the pool.
#include "db/pool/db_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error/causes.h"
#include "core/log/level.h"
#include "db/pool/connection_customizer.h"
#include "db/pool/connection_manager.h"
#include "db/pool/pool_test_support.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::db {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScriptedCustomizer;
using testing::ScriptedManager;

// Short times so that nothing waits long; the sweep is off unless a test turns it on.
PoolSettings quick_settings(std::size_t size) {
  // Both expiry limits are optional and are cleared here, so no connection is closed for its age
  // or idleness unless a test sets a limit again. The back-off grows from 10 ms to at most 40 ms,
  // which leaves room for several attempts inside the shortest time limit used below.
  PoolSettings s;
  s.max_size = size;
  s.connection_timeout = 2s;
  s.idle_timeout.reset();
  s.max_lifetime.reset();
  s.retry_backoff = 10ms;
  s.retry_backoff_max = 40ms;
  return s;
}

// Reads the first column of the first row, which must be an integer, since std::get throws for
// another type. A failed query is recorded as a test failure and gives -1, as does an empty
// result; -1 is a value that no caller expects. ASSERT macros cannot be used in a function that
// returns a value.
std::int64_t single_integer(Connection& connection, const std::string& sql) {
  auto rows = connection.query(sql, {}, false);
  EXPECT_TRUE(rows) << rows.error().chain();
  if (!rows || rows->empty()) return -1;
  return std::get<std::int64_t>(rows->front().at(0));
}

// Each test gets its own temporary folder and so its own pool.db. Pools and connections are local
// to the test bodies and are therefore destroyed before the folder, which is a member of the
// fixture.
class DbPoolTest : public ::testing::Test {
 protected:
  // Each call makes a new manager with its own counters. A test that wants to read the counters or
  // script the validation keeps the pointer and passes it to build.
  std::shared_ptr<ScriptedManager> manager() {
    return std::make_shared<ScriptedManager>(dir_ / "pool.db");
  }

  // Without a manager in the last argument, a new one over pool.db is used. The error handler is
  // left empty, and in that case the pool logs failed connection attempts, as one of the tests
  // below relies on.
  Result<DbPool> build(PoolSettings settings,
                       std::shared_ptr<const ConnectionCustomizer> customizer = nullptr,
                       std::shared_ptr<ScriptedManager> with = nullptr) {
    return DbPool::build(
        with ? with : manager(),
        PoolConfig{.settings = settings, .customizer = std::move(customizer), .error_handler = {}});
  }

  kestro::testing::TempDir dir_;
};

TEST_F(DbPoolTest, BuildWaitsUntilEveryConnectionIsOpenAndCheckoutsReturnOnRelease) {
  auto pool = build(quick_settings(10));
  ASSERT_TRUE(pool) << pool.error().chain();
  // The counts are read at once, without polling, because build returns success only when all ten
  // connections are open.
  EXPECT_EQ(pool->state().connections, 10u);
  EXPECT_EQ(pool->state().idle_connections, 10u);

  std::vector<PooledConnection> held;
  for (int i = 0; i < 10; ++i) {
    auto c = pool->get();
    ASSERT_TRUE(c) << c.error().chain();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->state().idle_connections, 0u);
  // try_get does not wait: with nothing idle it returns an empty optional, while get_timeout below
  // waits out its 50 ms and returns an error.
  EXPECT_FALSE(pool->try_get().has_value());

  auto waited = pool->get_timeout(50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "Timed out waiting for a database connection");

  // Destroying the handle is what returns the connection; there is no explicit release call. The
  // handle from try_get two lines down is a temporary and goes back at the end of its statement.
  held.pop_back();
  EXPECT_EQ(pool->state().idle_connections, 1u);
  EXPECT_TRUE(pool->try_get().has_value());
  EXPECT_EQ(pool->state().connections, 10u);
}

TEST_F(DbPoolTest, WaitingCheckoutGetsTheConnectionAnotherThreadReleases) {
  auto pool = build(quick_settings(1));
  ASSERT_TRUE(pool) << pool.error().chain();
  std::optional<PooledConnection> held;
  held.emplace(std::move(*pool->get()));

  // The pause gives the main thread time to start waiting first, so the release has to wake a
  // waiter. The 10 s limit below is only an upper bound; the checkout ends as soon as the
  // connection is back.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  auto c = pool->get_timeout(10s);
  // The join comes before the assertion because a failing ASSERT returns from the test, and
  // destroying a std::thread that is still joinable terminates the process.
  releaser.join();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(single_integer(**c, "SELECT 1"), 1);
}

TEST_F(DbPoolTest, CopiesShareOnePoolThatLivesUntilTheLastCopyGoes) {
  std::optional<DbPool> copy;
  {
    auto pool = build(quick_settings(2));
    ASSERT_TRUE(pool) << pool.error().chain();
    copy = *pool;
    auto c = pool->get();
    ASSERT_TRUE(c);
    // The connection was taken through the original, yet the copy counts 2 - 1 = 1 idle, so both
    // look at the same state. At the end of the block the original goes away, and the copy must
    // keep the pool working.
    EXPECT_EQ(copy->state().idle_connections, 1u);
  }
  auto c = copy->get();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(copy->state().connections, 2u);
}

TEST_F(DbPoolTest, ConnectionCheckedOutWhenThePoolGoesStaysUsableAndClosesOnRelease) {
  std::optional<PooledConnection> held;
  {
    auto pool = build(quick_settings(2));
    ASSERT_TRUE(pool) << pool.error().chain();
    held.emplace(std::move(*pool->get()));
  }
  // The pool is gone by now, so the handle itself must keep its connection open and usable.
  ASSERT_TRUE((*held)->execute_batch("CREATE TABLE t (x INTEGER)"));
  EXPECT_EQ(single_integer(**held, "SELECT COUNT(*) FROM t"), 0);
  held.reset();  // closes: nothing left to return it to
}

TEST_F(DbPoolTest, EveryNewConnectionPassesTheCustomizerFirst) {
  auto customizer = std::make_shared<ScriptedCustomizer>("PRAGMA busy_timeout = 1234;");
  auto pool = build(quick_settings(4), customizer);
  ASSERT_TRUE(pool) << pool.error().chain();
  // One call for each of the four connections. The number is final when build returns, because
  // nothing expires under these settings.
  EXPECT_EQ(customizer->acquired.load(), 4);

  std::vector<PooledConnection> held;
  // All four handles are held at the same time. Taking and releasing in turn could hand out the
  // same connection four times and leave the others unchecked.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*pool->get()));
  for (PooledConnection& c : held) EXPECT_EQ(single_integer(*c, "PRAGMA busy_timeout"), 1234);
}

TEST_F(DbPoolTest, SqliteCustomizerSetsTheBusyTimeoutAndNamesItself) {
  SqliteConnectionCustomizer customizer;
  EXPECT_EQ(customizer.debug_name(), "SqliteConnectionCustomizer");
  auto connection = Connection::open(dir_ / "plain.db");
  ASSERT_TRUE(connection);
  // The hook is applied to a plain connection here, so the 5000 ms below come from the customizer
  // alone and not from any pool setting.
  ASSERT_TRUE(customizer.on_acquire(*connection));
  EXPECT_EQ(single_integer(*connection, "PRAGMA busy_timeout"), 5000);
}

TEST_F(DbPoolTest, FailingSetUpFailsTheBuildWithTheLastConnectionErrorAndLogsEachAttempt) {
  kestro::testing::LogCapture capture;
  auto customizer = std::make_shared<ScriptedCustomizer>();
  customizer->failing = true;
  PoolSettings settings = quick_settings(3);
  settings.connection_timeout = 300ms;

  auto pool = build(settings, customizer);
  ASSERT_FALSE(pool);
  // The outer error is the time-out and its source is the error of the last attempt, so a caller
  // can see both that the pool gave up and why.
  EXPECT_EQ(pool.error().message(), "Timed out waiting for a database connection");
  ASSERT_NE(pool.error().source(), nullptr);
  EXPECT_EQ(pool.error().source()->message(), "set-up refused by the test");
  EXPECT_GE(customizer->acquired.load(), 2);  // retried after the back-off

  // No handler was given to build, so the attempts are expected in the log at error level, with
  // the reason in the error field.
  auto logged = capture.all(log::Level::Error, "kestro_desktop_lib::db",
                            "Failed to open a pooled database connection");
  ASSERT_FALSE(logged.empty()) << capture.dump();
  EXPECT_EQ(kestro::testing::LogCapture::field(logged.front(), "error"),
            "set-up refused by the test");
}

TEST_F(DbPoolTest, ConnectionErrorsGoToTheGivenHandlerAndTheSqliteCodesSurvive) {
  // The counter is atomic because the handler may run on a thread of the pool. It is declared
  // before the pool and so outlives it, which the capture by reference in the handler needs.
  std::atomic<int> reported{0};
  // SQLite creates a missing file but not a missing folder, so each attempt to open this path
  // fails.
  auto missing = std::make_shared<ScriptedManager>(dir_ / "no-such-folder" / "pool.db");
  PoolSettings settings = quick_settings(1);
  settings.connection_timeout = 200ms;
  auto pool =
      DbPool::build(missing, PoolConfig{.settings = settings,
                                        .customizer = nullptr,
                                        .error_handler = [&](const Error&) { ++reported; }});
  ASSERT_FALSE(pool);
  EXPECT_GE(reported.load(), 1);
  // The code is found although the returned error is the time-out that wraps it, so callers can
  // still react to the SQLite result.
  const SqliteCause* cause = pool.error().find<SqliteCause>();
  ASSERT_NE(cause, nullptr) << pool.error().chain();
  EXPECT_EQ(cause->code, 14);  // SQLITE_CANTOPEN
}

TEST_F(DbPoolTest, RecoversWhenConnectionAttemptsStartSucceeding) {
  auto customizer = std::make_shared<ScriptedCustomizer>();
  customizer->failing = true;
  PoolSettings settings = quick_settings(2);
  // The customizer refuses for about 100 ms and then accepts, well inside the 2 s limit. The build
  // can succeed only if the pool keeps retrying after its first failures.
  std::thread heal([&] {
    std::this_thread::sleep_for(100ms);
    customizer->failing = false;
  });
  auto pool = build(settings, customizer);
  heal.join();
  ASSERT_TRUE(pool) << pool.error().chain();
  EXPECT_EQ(pool->state().connections, 2u);
}

TEST_F(DbPoolTest, ConnectionFailingValidationIsDroppedAndAnotherHandedOut) {
  auto scripted = manager();
  // The predicate is given the running number of the check, counted from 1, so just the first
  // check fails.
  scripted->valid = [](int validation) { return validation != 1; };
  auto pool = build(quick_settings(2), nullptr, scripted);
  ASSERT_TRUE(pool) << pool.error().chain();

  // Check 1 fails and its connection is dropped, check 2 passes on the other one, and the caller
  // sees a single successful checkout with two validations counted.
  auto c = pool->get();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(scripted->validations.load(), 2);
  // The dropped one is replaced in the background.
  EXPECT_TRUE(eventually([&] { return pool->state().connections == 2; }));
  // Two connections from the build plus one replacement make three. The number is read after the
  // pool is back at two, as the replacement is opened in the background.
  EXPECT_EQ(scripted->connects.load(), 3);
}

TEST_F(DbPoolTest, CheckoutWithoutValidationSkipsTheCheck) {
  auto scripted = manager();
  // A manager that rejects every connection would make any checked checkout time out, so success
  // together with a count of 0 shows that the check was never made.
  scripted->valid = [](int) { return false; };
  PoolSettings settings = quick_settings(1);
  settings.test_on_check_out = false;
  auto pool = build(settings, nullptr, scripted);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->get());
  EXPECT_EQ(scripted->validations.load(), 0);
}

TEST_F(DbPoolTest, CheckoutTimeOutCarriesTheLastValidationError) {
  auto scripted = manager();
  scripted->valid = [](int) { return false; };
  PoolSettings settings = quick_settings(2);
  settings.connection_timeout = 200ms;
  auto pool = build(settings, nullptr, scripted);
  ASSERT_TRUE(pool);
  auto c = pool->get();
  ASSERT_FALSE(c);
  // The chain joins the time-out and its source with a colon. The last rejection is kept through
  // the whole wait, so the message names a reason and not just the time-out.
  EXPECT_EQ(c.error().chain(),
            "Timed out waiting for a database connection: connection refused by the test");
}

TEST_F(DbPoolTest, SweepClosesIdleConnectionsAndOpensReplacements) {
  auto customizer = std::make_shared<ScriptedCustomizer>();
  PoolSettings settings = quick_settings(3);
  settings.idle_timeout = 30ms;
  settings.reaper_rate = 20ms;
  auto pool = build(settings, customizer);
  ASSERT_TRUE(pool) << pool.error().chain();
  // Nine calls are the 3 connections of the build plus two full rounds of 3 replacements, so the
  // sweep has to run repeatedly. The count of open connections is polled afterwards because a
  // sweep may be halfway through replacing them.
  EXPECT_TRUE(eventually([&] { return customizer->acquired.load() >= 9; }));
  EXPECT_TRUE(eventually([&] { return pool->state().connections == 3; }));
}

TEST_F(DbPoolTest, SweepClosesConnectionsPastTheirLifetimeButNotCheckedOutOnes) {
  auto customizer = std::make_shared<ScriptedCustomizer>();
  PoolSettings settings = quick_settings(2);
  // The idle limit stays unset, so the lifetime alone causes replacements. Five set-up calls below
  // mean 2 from the build and at least 3 replacements, and while one connection is held these all
  // fall to the other slot.
  settings.max_lifetime = 30ms;
  settings.reaper_rate = 20ms;
  auto pool = build(settings, customizer);
  ASSERT_TRUE(pool) << pool.error().chain();
  auto held = pool->get();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->execute_batch("CREATE TABLE kept (x INTEGER)"));
  // The idle one is replaced again and again while the held one stays usable.
  EXPECT_TRUE(eventually([&] { return customizer->acquired.load() >= 5; }));
  EXPECT_EQ(single_integer(**held, "SELECT COUNT(*) FROM kept"), 0);
}

TEST_F(DbPoolTest, ConnectionHandedBackInsideATransactionIsRolledBack) {
  auto pool = build(quick_settings(1));
  ASSERT_TRUE(pool) << pool.error().chain();
  {
    auto c = pool->get();
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (x INTEGER)"));
    // The table is created outside the transaction and stays. The row is inserted after a BEGIN
    // that is never committed, so it must vanish when the handle goes out of scope.
    ASSERT_TRUE((*c)->execute_batch("BEGIN; INSERT INTO t VALUES (1);"));
  }
  // The pool has room for one connection, so this checkout takes the slot that was just handed
  // back in the middle of a transaction.
  auto c = pool->get();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ(single_integer(**c, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(DbPoolTest, ClosedConnectionHandedBackIsDroppedAndReplaced) {
  auto scripted = manager();
  auto pool = build(quick_settings(1), nullptr, scripted);
  ASSERT_TRUE(pool);
  {
    auto c = pool->get();
    ASSERT_TRUE((*c)->close());
  }
  auto c = pool->get();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_TRUE((*c)->is_open());
  // One connection from the build and one replacement for the closed one. The checkout above waits
  // for that replacement instead of handing out the closed connection.
  EXPECT_EQ(scripted->connects.load(), 2);
}

TEST_F(DbPoolTest, MovedPooledConnectionReturnsOnce) {
  auto pool = build(quick_settings(2));
  ASSERT_TRUE(pool);
  auto a = pool->get();
  auto b = pool->get();
  ASSERT_TRUE(a && b);
  PooledConnection moved = std::move(*a);
  // The assignment releases what moved held before and then takes over the second connection. One
  // of two is idle afterwards; if the emptied handles returned anything as well, the count would
  // be higher.
  moved = std::move(*b);  // gives the first one back
  EXPECT_EQ(pool->state().idle_connections, 1u);
  EXPECT_EQ(pool->state().connections, 2u);
}

TEST_F(DbPoolTest, UnusableSettingsAreRefused) {
  struct Case {
    const char* name;
    PoolSettings settings;
  };
  // Each case spoils one value of settings that otherwise work, so a refusal can be traced to that
  // value. The case name is printed if a pool is built after all.
  PoolSettings no_room = quick_settings(0);
  PoolSettings no_threads = quick_settings(1);
  no_threads.thread_count = 0;
  PoolSettings no_sweep_rate = quick_settings(1);
  no_sweep_rate.reaper_rate = 0ms;
  for (const Case& c : {Case{"size 0", no_room}, Case{"no threads", no_threads},
                        Case{"sweep interval 0", no_sweep_rate}}) {
    EXPECT_FALSE(build(c.settings)) << c.name;
  }
  // A missing manager is refused with an error result too, not with a crash on first use.
  EXPECT_FALSE(DbPool::build(nullptr, {}));
}

}  // namespace
}  // namespace kestro::db
