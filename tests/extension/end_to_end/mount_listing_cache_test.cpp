// The mount answers a folder's open from the folder's last listing until something changes the
// folder. What is kept never hides a change: one the main application's signal told of (an item
// new, moved between folders or gone on the service), a file written here, or a rename, move or
// deletion made through the mount. Each folder is listed before and after every change, so that
// every listing after the first meets a kept one.
//
// The machines that run the tests have /dev/fuse and run as root; without /dev/fuse the tests
// are skipped with a message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/end_to_end/mount_fixture.h"

namespace kestro::extension::testing {
namespace {

using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

class MountListingCache : public MountEndToEnd {
 protected:
  // The service's tree changed as the sync sees it, and the working set signalled.
  void sync_and_signal() {
    clock_.advance(2s);
    sync::run_sync_cycle(app(), services_);
    call("signal_enumerator",
         arguments({{"container",
                     std::string(platform::fileprovider::kWorkingSetContainerItemIdentifier)}}));
  }
  void expect_listings(const std::string& step, const std::vector<std::string>& engineering,
                       const std::vector<std::string>& docs) {
    EXPECT_THAT(names("Acme/Engineering"), UnorderedElementsAreArray(engineering))
        << step << "\n"
        << process_->log_text();
    EXPECT_THAT(names("Acme/Engineering/docs"), UnorderedElementsAreArray(docs))
        << step << "\n"
        << process_->log_text();
  }
};

TEST_F(MountListingCache, AnUnchangedFolderIsShownFromItsListingUntilASignalNamesIt) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  EXPECT_THAT(names("Acme/Design"), UnorderedElementsAreArray({"keep.txt"}));
  // On the service and in the database, but the mount was not told: the open is answered from
  // what the folder's last listing showed.
  node("w2", "fresh", "", "fresh.txt", false);
  clock_.advance(2s);
  sync::run_sync_cycle(app(), services_);
  EXPECT_THAT(names("Acme/Design"), UnorderedElementsAreArray({"keep.txt"}));
  call("signal_enumerator",
       arguments({{"container",
                   std::string(platform::fileprovider::kWorkingSetContainerItemIdentifier)}}));
  EXPECT_THAT(names("Acme/Design"), UnorderedElementsAreArray({"fresh.txt", "keep.txt"}));
}

TEST_F(MountListingCache, ASignalShowsItemsNewMovedBetweenFoldersAndGoneInEveryKeptListing) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  expect_listings("at the start", {"docs", "README.md", "old.txt", "trash.txt"},
                  {"specs", "plan.pdf"});
  fake_.account().update([](AccountData& data) {
    std::erase_if(data.nodes, [](const FakeNode& n) { return n.name == "trash.txt"; });
    for (FakeNode& n : data.nodes) {
      if (n.name == "plan.pdf") {
        n.parent_id = "";  // from docs to the workspace's top
        ++n.version;
      }
      if (n.name == "old.txt") {
        n.parent_id = "docs";  // the other way
        ++n.version;
      }
    }
  });
  node("w1", "added", "docs", "added.txt", false);
  ASSERT_NO_FATAL_FAILURE(sync_and_signal());
  expect_listings("after the signal", {"docs", "README.md", "plan.pdf"},
                  {"specs", "old.txt", "added.txt"});
}

// The kernel may forget a listed item's inode whenever it likes (here: told to drop its unused
// entries); the folder's kept listing still shows the item, so a move on the service must
// drop it even though no node of the item is left to say where it was.
TEST_F(MountListingCache, AMoveOnTheServiceLeavesTheKeptListingAfterTheKernelForgotTheItem) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  expect_listings("at the start", {"docs", "README.md", "old.txt", "trash.txt"},
                  {"specs", "plan.pdf"});
  {
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "2\n";
    if (!drop.flush()) GTEST_SKIP() << "the kernel's entries cannot be dropped here";
  }
  std::this_thread::sleep_for(500ms);  // the kernel's forgets reach the mount
  fake_.account().update([](AccountData& data) {
    for (FakeNode& n : data.nodes) {
      if (n.name == "plan.pdf") {
        n.parent_id = "";
        ++n.version;
      }
    }
  });
  // A new file elsewhere, so that the sync lists the workspace again.
  node("w1", "extra", "specs", "extra.txt", false);
  ASSERT_NO_FATAL_FAILURE(sync_and_signal());
  expect_listings("after the signal", {"docs", "README.md", "old.txt", "trash.txt", "plan.pdf"},
                  {"specs"});
}

TEST_F(MountListingCache, ChangesMadeThroughTheMountShowInTheNextListings) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  expect_listings("at the start", {"docs", "README.md", "old.txt", "trash.txt"},
                  {"specs", "plan.pdf"});
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> engineering, docs;
  };
  const std::vector<Step> steps = {
      {"a file written",
       [&] { std::ofstream(at("Acme/Engineering/new.txt")) << "new"; },
       {"docs", "README.md", "old.txt", "trash.txt", "new.txt"},
       {"specs", "plan.pdf"}},
      {"a folder made",
       [&] {
         ok_output({"mkdir", at("Acme/Engineering/Made").string()});
       },
       {"docs", "README.md", "old.txt", "trash.txt", "new.txt", "Made"},
       {"specs", "plan.pdf"}},
      {"a rename in the folder",
       [&] {
         ok_output({"mv", at("Acme/Engineering/old.txt").string(),
                    at("Acme/Engineering/older.txt").string()});
       },
       {"docs", "README.md", "older.txt", "trash.txt", "new.txt", "Made"},
       {"specs", "plan.pdf"}},
      {"a move to another folder",
       [&] {
         ok_output({"mv", at("Acme/Engineering/trash.txt").string(),
                    at("Acme/Engineering/docs/trash.txt").string()});
       },
       {"docs", "README.md", "older.txt", "new.txt", "Made"},
       {"specs", "plan.pdf", "trash.txt"}},
      {"a deletion",
       [&] {
         ok_output({"rm", at("Acme/Engineering/docs/plan.pdf").string()});
       },
       {"docs", "README.md", "older.txt", "new.txt", "Made"},
       {"specs", "trash.txt"}},
      {"a folder removed",
       [&] {
         ok_output({"rmdir", at("Acme/Engineering/Made").string()});
       },
       {"docs", "README.md", "older.txt", "new.txt"},
       {"specs", "trash.txt"}},
  };
  for (const Step& step : steps) {
    step.change();
    expect_listings(step.what, step.engineering, step.docs);
  }
  // Once the service has it all (the new file created, the rename sent), each shows once.
  ASSERT_NO_FATAL_FAILURE(settle_into({"w1:docs/", "w1:docs/specs/", "w1:docs/trash.txt",
                                       "w1:README.md", "w1:older.txt", "w1:new.txt", "w2:keep.txt",
                                       "s1:shared.txt", "s1:Handouts/", "s1:Handouts/h1.txt"}));
  expect_listings("once handed over", {"docs", "README.md", "older.txt", "new.txt"},
                  {"specs", "trash.txt"});
  // A file of the listing written again: the next listing's size is the new one.
  {
    std::ofstream again(at("Acme/Engineering/new.txt"), std::ios::trunc);
    again << "written again, longer";
  }
  EXPECT_EQ(ok_output({"stat", "-c", "%s", at("Acme/Engineering/new.txt").string()}), "21\n");
  std::istringstream listing(ok_output({"ls", "-l", at("Acme/Engineering").string()}));
  std::string size_shown;
  for (std::string line; std::getline(listing, line);) {
    if (!line.ends_with(" new.txt")) continue;
    std::istringstream fields(line);
    for (int i = 0; i < 5; ++i) fields >> size_shown;  // mode, links, owner, group, size
  }
  EXPECT_EQ(size_shown, "21");
}

}  // namespace
}  // namespace kestro::extension::testing
