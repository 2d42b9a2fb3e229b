// The mirror converges to the service, whatever happens while it is made: answers cut short,
// refused or unreadable, changes made at the service while the first mirror walks the tree,
// and a restart after each. After every fault the database is compared with the fake
// service's tree, node by node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log/level.h"
#include "support/fake_kestro/recorded_request.h"
#include "sync/cycle/cycle_fixture.h"
#include "sync/cycle/follow_up.h"
#include "vfs/file_provider/registration.h"

namespace kestro::sync::testing {
namespace {

using namespace std::chrono_literals;
using kestro::testing::FakeResponse;
using kestro::testing::RecordedRequest;
using ::testing::IsEmpty;

constexpr std::string_view kWorkspaceTarget = "kestro_desktop_lib::sync::workspace";
constexpr std::string_view kShareTarget = "kestro_desktop_lib::sync::share";

// "<kind> <id> < <parent> : <name>", the parent as the database stores it (the container's id
// at its top).
using Tree = std::set<std::string>;

class MirrorTest : public CycleFixture {
 protected:
  // Two workspaces and a share; in each `folders` folders of `files` files under the top, a
  // nested folder in every third one, and an empty file in every folder.
  void add_tree(int folders, int files) {
    add_org("o1");
    add_workspace("w1", "o1");
    add_workspace("w2", "o1");
    add_share("s1");
    for (const std::string container : {"w1", "w2", "s1"}) {
      for (int f = 0; f < folders; ++f) {
        const std::string folder = container + "-f" + std::to_string(f);
        add_node(container, folder, "", "folder " + std::to_string(f), true);
        for (int i = 0; i < files; ++i) {
          add_node(container, folder + "-" + std::to_string(i), folder,
                   "file " + std::to_string(i) + ".txt", false);
        }
        kestro::testing::FakeNode empty;
        empty.id = folder + "-empty";
        empty.container_id = container;
        empty.parent_id = folder;
        empty.name = "__init__.py";
        kestro::testing::add_fake_node(fake_.account(), empty);
        if (f % 3 == 0) {
          add_node(container, folder + "-sub", folder, "nested", true);
          add_node(container, folder + "-sub-x", folder + "-sub", "deep.txt", false);
        }
      }
    }
  }

  Tree service_tree() {
    return fake_.account().read([](const AccountData& d) {
      Tree tree;
      for (const FakeNode& n : d.nodes) {
        tree.insert(std::string(n.is_folder ? "folder " : "file ") + n.id + " < " +
                    (n.parent_id.empty() ? n.container_id : n.parent_id) + " : " + n.name);
      }
      return tree;
    });
  }

  Tree database_tree() {
    Tree tree;
    for (const char* table : {"workspace_folders", "share_folders"}) {
      for (const std::string& row : column(std::string("SELECT 'folder ' || folder_id || ' < ' || "
                                                       "parent || ' : ' || name FROM ") +
                                           table)) {
        tree.insert(row);
      }
    }
    for (const char* table : {"workspace_files", "share_files"}) {
      for (const std::string& row : column(std::string("SELECT 'file ' || file_id || ' < ' || "
                                                       "parent || ' : ' || name FROM ") +
                                           table)) {
        tree.insert(row);
      }
    }
    return tree;
  }

  // What one side has and the other lacks, for a readable failure.
  static std::vector<std::string> difference(const Tree& a, const Tree& b) {
    std::vector<std::string> out;
    for (const std::string& line : a) {
      if (b.count(line) == 0) out.push_back(line);
    }
    return out;
  }

  void expect_mirror_equals_service() {
    const Tree service = service_tree();
    const Tree database = database_tree();
    EXPECT_THAT(difference(service, database), IsEmpty()) << "the database lacks these";
    EXPECT_THAT(difference(database, service), IsEmpty()) << "the service no longer has these";
  }

  std::size_t swept_rows() const {
    std::size_t swept = 0;
    for (std::string_view target : {kWorkspaceTarget, kShareTarget}) {
      for (const char* message : {"Swept stale workspace files", "Swept stale share files",
                                  "Swept stale workspace folders", "Swept stale share folders"}) {
        swept += log_.count(log::Level::Info, target, message);
      }
    }
    return swept;
  }

  bool marker() const { return container_file("initial_sync_complete").has_value(); }

  // What a start of the application does before its first cycle: the marker goes, and the
  // in-memory state starts empty.
  void restart() {
    std::filesystem::remove(container() / vfs::file_provider::kInitialSyncCompleteFile);
    state_->container_state().clear_container_state();
  }

  // The sync timer's work, on a thread of its own, with the manual clock moved on whenever it
  // waits for a follow-up; returns once the work has ended.
  void run_until_whole() {
    std::atomic<bool> done{false};
    std::thread timer([&] {
      run_sync_cycle_until_whole(app(), services_);
      done = true;
    });
    while (!done) {
      if (clock_.wait_for_sleepers(1, 20ms)) clock_.advance(kLongestFollowUp);
    }
    timer.join();
  }
};

// One listing of a folder answered each way: never written as the whole folder, the container
// not swept, the mirror incomplete (no marker, status not "Connected"), and the next cycle
// lists the folder again and completes it.
struct Fault {
  const char* name;
  kestro::testing::ScriptedAnswer answer;
};

class ListingFaultTest : public MirrorTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(ListingFaultTest, AFolderWhoseListingFailsIsNeverTakenAsWholeAndIsListedAgain) {
  add_tree(6, 4);
  run_cycle();
  expect_mirror_equals_service();
  ASSERT_TRUE(marker());

  // The service changes; the restart's listing of one folder fails, and of the folder's
  // children only what the first mirror stored is kept.
  add_node("w1", "w1-f2-new", "w1-f2", "new.txt", false);
  remove_from_account("w1-f2-1");
  clock_.advance(10min);
  restart();
  fake_.script("GET", "/v1.0/workspace/w1/storage/w1-f2/list", GetParam().answer);
  run_cycle();

  EXPECT_EQ(swept_rows(), 0u) << "no sweep may follow an incomplete walk";
  EXPECT_TRUE(state_->container_state().is_mirror_incomplete());
  EXPECT_FALSE(marker());
  EXPECT_TRUE(log_.contains(log::Level::Info, "kestro_desktop_lib::sync",
                            "Mirror incomplete, initial_sync_complete not written"));
  const Tree database = database_tree();
  EXPECT_EQ(database.count("file w1-f2-new < w1-f2 : new.txt"), 0u);
  EXPECT_EQ(database.count("file w1-f2-1 < w1-f2 : file 1.txt"), 1u);
  EXPECT_EQ(database.count("file w1-f2-0 < w1-f2 : file 0.txt"), 1u);

  // The follow-up cycle lists it again: whole, swept, marked.
  clock_.advance(1min);
  run_cycle();
  expect_mirror_equals_service();
  EXPECT_FALSE(state_->container_state().is_mirror_incomplete());
  EXPECT_TRUE(marker());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ListingFaultTest,
    ::testing::Values(
        Fault{"CutBody", kestro::testing::ScriptedAnswer::route_then_cut()},
        Fault{"ClosedWithoutAnswer", kestro::testing::ScriptedAnswer::close()},
        Fault{"JsonThatDoesNotParse",
              kestro::testing::ScriptedAnswer::answer(FakeResponse::json(R"({"result":tru)"))},
        Fault{"ServerError", kestro::testing::ScriptedAnswer::status(500, "busy")},
        Fault{"TooManyRequests", kestro::testing::ScriptedAnswer::status(429, "slow down")}),
    [](const ::testing::TestParamInfo<Fault>& fault) { return std::string(fault.param.name); });

TEST_F(MirrorTest, ACutAnswerDuringTheFirstMirrorLeavesItIncompleteUntilAFollowUpListsIt) {
  add_tree(5, 3);
  fake_.script("GET", "/v1.0/share/s1/storage/s1-f3/list",
               kestro::testing::ScriptedAnswer::route_then_cut());
  fake_.script("GET", "/v1.0/workspace/w2/storage/root/list",
               kestro::testing::ScriptedAnswer::route_then_cut());
  run_until_whole();
  expect_mirror_equals_service();
  EXPECT_TRUE(marker());
  EXPECT_TRUE(log_.contains(log::Level::Info, "kestro_desktop_lib::sync",
                            "Mirror incomplete, syncing again"));
}

// What the sync timer's work says of its course, as whoever waits for the mirror to settle
// reads it: each follow-up announced after the cycle before it, and "whole" once, after the
// last cycle, only when no cycle of the work is still to come.
struct TimerWork {
  const char* name;
  bool marker_at_start;     // a later tick of the timer, the first mirror long made
  const char* cut_listing;  // a listing cut short in the first cycle, or none
  bool paused_in_the_wait;  // sync paused while the first follow-up waits
  std::vector<std::string> said;
};

void PrintTo(const TimerWork& work, std::ostream* out) { *out << work.name; }

class TimerWorkTest : public MirrorTest, public ::testing::WithParamInterface<TimerWork> {
 protected:
  // The cycle's course in the sync log: completions, announced follow-ups, the end.
  std::vector<std::string> course() const {
    std::vector<std::string> said;
    for (const log::CapturedEvent& event : log_.events()) {
      if (event.target != "kestro_desktop_lib::sync") continue;
      for (const char* message :
           {"Sync cycle completed", "Mirror incomplete, syncing again",
            "First mirror complete, syncing once more", "Mirror whole, no follow-up due"}) {
        if (event.message == message) said.push_back(message);
      }
    }
    return said;
  }
};

TEST_P(TimerWorkTest, TheMirrorIsSaidWholeOnlyAfterTheLastCycleOfTheWork) {
  const TimerWork& work = GetParam();
  add_tree(3, 2);
  if (work.marker_at_start) {
    std::filesystem::create_directories(container());
    std::ofstream(container() / vfs::file_provider::kInitialSyncCompleteFile) << "1";
    ASSERT_TRUE(marker());
  }
  if (work.cut_listing != nullptr) {
    fake_.script("GET", work.cut_listing, kestro::testing::ScriptedAnswer::route_then_cut());
  }
  if (!work.paused_in_the_wait) {
    run_until_whole();
  } else {
    std::atomic<bool> done{false};
    std::thread timer([&] {
      run_sync_cycle_until_whole(app(), services_);
      done = true;
    });
    EXPECT_TRUE(log_.wait_for(log::Level::Info, "kestro_desktop_lib::sync",
                              "First mirror complete, syncing once more"));
    state_->sync_paused().store(true);
    while (!done) {
      if (clock_.wait_for_sleepers(1, 20ms)) clock_.advance(kLongestFollowUp);
    }
    timer.join();
  }
  EXPECT_EQ(course(), work.said) << log_.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, TimerWorkTest,
    ::testing::Values(TimerWork{"FirstMirror",
                                false,
                                nullptr,
                                false,
                                {"Sync cycle completed", "First mirror complete, syncing once more",
                                 "Sync cycle completed", "Mirror whole, no follow-up due"}},
                      TimerWork{"FirstMirrorWithACutListing",
                                false,
                                "/v1.0/workspace/w1/storage/w1-f1/list",
                                false,
                                {"Sync cycle completed", "Mirror incomplete, syncing again",
                                 "Sync cycle completed", "Mirror whole, no follow-up due"}},
                      TimerWork{"LaterTick",
                                true,
                                nullptr,
                                false,
                                {"Sync cycle completed", "Mirror whole, no follow-up due"}},
                      TimerWork{
                          "PausedWhileTheFollowUpWaits",
                          false,
                          nullptr,
                          true,
                          {"Sync cycle completed", "First mirror complete, syncing once more"}}),
    [](const ::testing::TestParamInfo<TimerWork>& work) { return std::string(work.param.name); });

// Changes made at the service while the first mirror walks the tree, in folders listed
// already and in folders not listed yet; then a restart later on. Nothing the service holds
// is ever swept, and the mirror ends equal to the service.
TEST_F(MirrorTest, ChangesDuringTheFirstMirrorAreTakenInAndARestartSweepsNothingTheServiceHolds) {
  add_tree(12, 5);
  int listings = 0;
  fake_.account().update([&](AccountData& d) {
    d.before_listing = [&listings](AccountData& data, const RecordedRequest& request) {
      if (request.query_value("cursor")) return;
      if (++listings != 20) return;
      auto find = [&](const std::string& id) -> FakeNode* {
        for (FakeNode& n : data.nodes) {
          if (n.id == id) return &n;
        }
        return nullptr;
      };
      // In every container: a new file and folder, a deletion, a rename, a folder renamed
      // and one moved, at both ends of the walk.
      for (const std::string c : {"w1", "w2", "s1"}) {
        FakeNode file;
        file.id = c + "-during";
        file.container_id = c;
        file.parent_id = c + "-f0";
        file.name = "made during.txt";
        file.contents = "x";
        data.nodes.push_back(file);
        FakeNode folder = file;
        folder.id = c + "-during-folder";
        folder.parent_id = c + "-f11";
        folder.name = "new folder";
        folder.is_folder = true;
        folder.contents.clear();
        data.nodes.push_back(folder);
        std::erase_if(data.nodes, [&](const FakeNode& n) { return n.id == c + "-f1-2"; });
        find(c + "-f10-0")->name = "renamed late.txt";
        find(c + "-f0-1")->name = "renamed early.txt";
        find(c + "-f9")->name = "folder nine renamed";
        find(c + "-f3-sub")->parent_id = c + "-f10";
      }
      ++data.listing_generation;
    };
  });
  run_until_whole();
  fake_.account().update([](AccountData& d) { d.before_listing = nullptr; });
  expect_mirror_equals_service();
  EXPECT_TRUE(marker());

  // A restart long after (the empty files' grace has long passed): nothing to sweep.
  const std::size_t swept_before = swept_rows();
  clock_.advance(2h);
  restart();
  run_until_whole();
  EXPECT_EQ(swept_rows(), swept_before) << log_.dump();
  expect_mirror_equals_service();
  EXPECT_TRUE(marker());
}

}  // namespace
}  // namespace kestro::sync::testing
