// The pieces around the cycle: the in-progress guard, the marker file on its own, and the
// hooks that give the session's timers the cycle and the credit-usage refresh.
#include "sync/cycle/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/level.h"
#include "state/timer_id.h"
#include "sync/cycle/cycle_fixture.h"
#include "sync/cycle/initial_sync_marker.h"
#include "sync/cycle/sync_guard.h"
#include "timers/timers.h"

namespace kestro::sync::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSyncTarget = "kestro_desktop_lib::sync";

class SyncGuardTest : public CycleFixture {};

// Walks one guard through its whole life: claim, refused second claim, move, release. The refused
// claim must leave the mark and the event list alone, which the checks after the move also
// confirm.
TEST_F(SyncGuardTest, OneHolderAtATimeAndEveryReleaseAnnouncesIt) {
  std::optional<SyncGuard> guard = SyncGuard::acquire(app());
  ASSERT_TRUE(guard);
  EXPECT_TRUE(state_->is_syncing().load());
  EXPECT_FALSE(SyncGuard::acquire(app()));
  EXPECT_TRUE(events_->names().empty());  // acquiring announces nothing

  // A moved guard releases once, from where it went.
  std::optional<SyncGuard> moved(std::move(*guard));
  // The optional still holds the moved-from guard, so this runs its destructor. That must neither
  // clear is_syncing nor announce, or a second cycle could start while the moved guard still holds
  // the mark.
  guard.reset();
  EXPECT_TRUE(state_->is_syncing().load());
  EXPECT_TRUE(events_->names().empty());
  moved.reset();
  EXPECT_FALSE(state_->is_syncing().load());
  // Comparing the whole list, not just looking for the name, also catches a release announced
  // twice.
  EXPECT_EQ(events_->names(), std::vector<std::string>{"sync-status-changed"});

  EXPECT_TRUE(SyncGuard::acquire(app()));  // free again, and released at once
  EXPECT_FALSE(state_->is_syncing().load());
}

TEST_F(SyncGuardTest, ManyClaimersAtOnceGetOneGuard) {
  // Builds the app on this thread before the eight claimers share it.
  app();
  std::atomic<int> won{0};
  // Winners park their guard here, beyond the life of their thread. If a guard died with its
  // thread, a late claimer could find the mark free and won would reach 2. Each thread writes only
  // its own element, so the vector needs no lock.
  std::vector<std::optional<SyncGuard>> guards(8);
  std::vector<std::thread> threads;
  for (auto& slot : guards) {
    threads.emplace_back([&, slot = &slot] {
      std::optional<SyncGuard> guard = SyncGuard::acquire(app());
      if (!guard) return;
      ++won;
      slot->emplace(std::move(*guard));  // held until every claimer has tried
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

class MarkerTest : public CycleFixture {};

TEST_F(MarkerTest, WritesTheOneByteAndSkipsWithoutAContainer) {
  const std::filesystem::path folder = home_ / "group";
  std::filesystem::create_directories(folder);
  // The old text is longer than the marker on purpose: overwriting without truncating would leave
  // "1lder".
  std::ofstream(folder / "initial_sync_complete") << "older";
  EXPECT_TRUE(write_initial_sync_marker(folder));
  std::ifstream file(folder / "initial_sync_complete", std::ios::binary);
  std::ostringstream read;
  read << file.rdbuf();
  EXPECT_EQ(std::move(read).str(), "1");

  // Emptied so that the next check covers this one call: having no container gives a silent false,
  // while a folder that does not exist gives false and a warning with its error.
  log_.clear();
  EXPECT_FALSE(write_initial_sync_marker(std::nullopt));
  EXPECT_TRUE(log_.events().empty()) << log_.dump();

  EXPECT_FALSE(write_initial_sync_marker(home_ / "no" / "such" / "folder"));
  auto warned =
      log_.find(log::Level::Warn, kSyncTarget, "Failed to write initial_sync_complete flag");
  ASSERT_TRUE(warned) << log_.dump();
  EXPECT_TRUE(log_.field(*warned, "error"));
}

class SyncHooksTest : public CycleFixture {
 protected:
  // The fixture's members exist by the time this body runs, so the hooks are in place before a
  // test starts a timer or ticks.
  SyncHooksTest() { install_sync_hooks(hooks_, services_); }
};

TEST_F(SyncHooksTest, SyncTimerRunsACycleAtOnce) {
  add_org("o1");
  add_workspace("w1", "o1");
  add_node("w1", "w1-a", "", "a.txt", false);
  ASSERT_TRUE(timers::start_sync_timer(app(), state::TimerId::sync_timer()));
  ASSERT_TRUE(log_.wait_for(log::Level::Info, kSyncTarget, "Sync cycle completed")) << log_.dump();
  // The guard's release comes last; wait for it before reading what the cycle left.
  for (int i = 0; i < 500 && state_->is_syncing().load(); ++i) std::this_thread::sleep_for(10ms);
  // The wait above gives up after 500 rounds of 10 ms, about 5 s, so a mark that is never released
  // fails here instead of hanging the test.
  EXPECT_FALSE(state_->is_syncing().load());
  EXPECT_EQ(column("SELECT file_id FROM workspace_files"), std::vector<std::string>{"w1-a"});
  EXPECT_EQ(events_->count("sync-complete"), 1u);
}

TEST_F(SyncHooksTest, CreditUsageTickRefreshesEveryOrganisation) {
  add_org("o1");
  add_org("o2");
  run_cycle();                                // stores the organisations
  clock_.advance(std::chrono::seconds(121));  // past the fetch throttle
  // The cycle asks for credit usage too; dropping its requests and events leaves only the tick's
  // to count.
  fake_.clear_requests();
  events_->clear();

  timers::credit_usage_tick(app());

  EXPECT_EQ(requests_to("/v1.0/org/o1/billing/usage/limits/credits/"), 1u);
  EXPECT_EQ(requests_to("/v1.0/org/o2/billing/usage/limits/credits/"), 1u);
  // Two organisations are fetched but one event is expected: the announcement is per refresh, not
  // per organisation.
  EXPECT_EQ(events_->count("credit-usage-changed"), 1u);
}

}  // namespace
}  // namespace kestro::sync::testing
