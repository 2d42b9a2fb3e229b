// The application handle: what it refuses to be built without, events reaching the sink in
// order, the app-group container under HOME, and the detached tasks it keeps count of.
#include "app/app_handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "core/runtime/thread.h"
#include "support/app_fixture/app_fixture.h"

namespace kestro::app {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Adds nothing of its own; the handle, stores, keychain, clock and event sink come from the shared
// fixture.
class AppHandleTest : public testing::AppFixture {};

// Each case starts from working services and takes one part away, so the message can come from
// that part alone.
TEST_F(AppHandleTest, RefusesServicesWithoutTheirRequiredParts) {
  auto client = api::ApiClient::create(fake_.base_url());
  ASSERT_TRUE(client);
  struct Case {
    const char* missing;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*strip)(AppServices&);
    const char* message;
  };
  const Case cases[] = {
      {"state", [](AppServices& s) { s.state.reset(); },
       "Application handle needs the application state"},
      {"api", [](AppServices& s) { s.api.reset(); }, "Application handle needs the API client"},
      {"clock", [](AppServices& s) { s.clock = nullptr; }, "Application handle needs a clock"},
      {"keychain", [](AppServices& s) { s.keychain.reset(); },
       "Application handle needs the key-value stores and the keychain"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since create takes the services by move and the previous case
    // removed a part. The clock is left at its default, which must be non-null for the clock case
    // to mean anything.
    AppServices services;
    services.state = state_;
    services.api = *client;
    services.stores = stores_;
    services.keychain = keychain_;
    c.strip(services);
    auto made = AppHandle::create(std::move(services));
    ASSERT_FALSE(made) << c.missing;
    EXPECT_EQ(made.error().message(), c.message) << c.missing;
  }
}

TEST_F(AppHandleTest, EventsReachTheSinkInOrderWithTheirPayloads) {
  json::Value payload = json::Value::object();
  payload.add("online", false);
  ASSERT_TRUE(app().emit_event("auth-expired"));
  ASSERT_TRUE(app().emit_event("sync-status-changed", payload));
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "auth-expired");
  // An event emitted without a payload has none at the sink, not an empty object.
  EXPECT_FALSE(events[0].payload);
  EXPECT_EQ(events[1].name, "sync-status-changed");
  ASSERT_TRUE(events[1].payload);
  EXPECT_EQ(*events[1].payload, payload);
  EXPECT_EQ(events_->count("auth-expired"), 1u);
}

// A missing sink does not stop the handle from being built; the error appears at the first emit.
TEST_F(AppHandleTest, EmittingWithoutASinkIsAnError) {
  AppServices services;
  services.state = state_;
  services.api = *api::ApiClient::create(fake_.base_url());
  services.stores = stores_;
  services.keychain = keychain_;
  auto made = AppHandle::create(std::move(services));
  ASSERT_TRUE(made);
  auto emitted = made->emit_event("auth-expired");
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error().message(), "No frontend to emit events to");
}

// Compares addresses, not values, so a copy that duplicated the state, clock or task registry
// would fail.
TEST_F(AppHandleTest, CopiesShareOneContext) {
  AppHandle copy = app();
  EXPECT_EQ(&copy.state(), state_.get());
  EXPECT_EQ(&copy.clock(), &clock_);
  EXPECT_EQ(&copy.tasks(), &app().tasks());
  EXPECT_EQ(copy.shutdown_token(), app().shutdown_token());
  EXPECT_EQ(copy.package_version(), "1.2.3");
  EXPECT_EQ(&copy.auth_stores().keychain, keychain_.get());
}

TEST_F(AppHandleTest, AppGroupContainerLivesUnderHome) {
  const auto expected = home_ / "Library/Group Containers" / std::string(path::kAppGroupIdentifier);
  EXPECT_EQ(app().app_group_container(), expected);
  // The domain's environment asks the same place when the assembly gave it no lookup.
  EXPECT_EQ(app().domain().container(), expected);
}

// Counted and named until they end: an end that waits in vain says which tasks still run.
TEST_F(AppHandleTest, BackgroundTasksAreCountedAndNamedUntilTheyEnd) {
  // The tasks refer to these locals, so they must have ended before the test returns; the last
  // wait sees to that.
  std::atomic<bool> release_first{false};
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(app().tasks().spawn("waits", [&] {
    while (!release_first.load()) std::this_thread::sleep_for(1ms);
    ++ran;
  }));
  // The second "waits" obeys a different flag from the first, which lets the test end one of two
  // tasks with the same name.
  for (const char* name : {"polls", "waits"}) {
    ASSERT_TRUE(app().tasks().spawn(name, [&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  }
  EXPECT_EQ(app().tasks().running(), 3u);
  // The names come in spawn order, duplicates included.
  EXPECT_THAT(app().tasks().running_names(), ::testing::ElementsAre("waits", "polls", "waits"));
  // All three tasks are still held by their flags, so this wait has to run out and answer false.
  EXPECT_FALSE(app().tasks().wait_until_idle(20ms));

  // One of two tasks of the same name ends: the other keeps its place.
  release_first = true;
  // Polls for at most 2000 times 5 ms, about 10 seconds, because the task ends some time after its
  // flag is set.
  for (int i = 0; i < 2000 && app().tasks().running() != 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app().tasks().running(), 2u);
  // The first "waits" is the one that left: removing the later one instead would give "waits",
  // "polls".
  EXPECT_THAT(app().tasks().running_names(), ::testing::ElementsAre("polls", "waits"));

  release = true;
  EXPECT_TRUE(app().tasks().wait_until_idle(10s));
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(app().tasks().running(), 0u);
  EXPECT_THAT(app().tasks().running_names(), ::testing::IsEmpty());
}

// The wait reaching idle shows that a task ended by an exception still leaves the count.
TEST_F(AppHandleTest, AnExceptionInATaskGoesToTheFailureSinkAndIsCounted) {
  std::vector<runtime::TaskFailure> failures;
  std::mutex mutex;
  // The sink runs on another thread than the test, so the list is guarded by a mutex.
  runtime::set_task_failure_sink([&](const runtime::TaskFailure& failure) {
    std::lock_guard lock(mutex);
    failures.push_back(failure);
  });
  ASSERT_TRUE(app().tasks().spawn("throws", [] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(app().tasks().wait_until_idle(10s));
  // The sink refers to locals of this test and is process-wide, so it is cleared before they go
  // out of scope.
  runtime::set_task_failure_sink({});
  std::lock_guard lock(mutex);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].thread_name, "throws");
  EXPECT_THAT(failures[0].message, ::testing::HasSubstr("boom"));
}

}  // namespace
}  // namespace kestro::app
