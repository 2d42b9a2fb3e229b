// Trees copied into new folders in the user's world: rsync -a writes a tree into folders it
// makes a moment before, while the application's paced queue creates those folders on the
// service one step at a time (so that files go into folders under their temporary identifiers,
// and keep going in once the service's folders replace them). Every file reaches the service
// once, with its bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/files/pattern_bytes.h"
#include "support/user_world/user_world.h"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NewFolders : public UserWorld {};

TEST_F(NewFolders, RsyncOfATreeIntoNewFoldersReachesTheServiceWhole) {
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  std::map<std::string, std::string> tree;
  int n = 0;
  for (const char* folder : {"d0", "d0/e0", "d0/e1", "d1", "d1/e0"}) {
    fs::create_directories(local("tree") / folder);
    for (int i = 0; i < 2; ++i, ++n) {
      const std::string relative = std::string(folder) + "/file " + std::to_string(n) + ".dat";
      tree[relative] = pattern_bytes(static_cast<std::size_t>(20'000 + n * 3'001));
      std::ofstream(local("tree") / relative, std::ios::binary) << tree[relative];
    }
  }
  // Slowed down, so that the queue creates the first folders while files still go into them.
  const Ran ran = run({"rsync", "-a", "--bwlimit=16", local("tree").string() + "/",
                       at("Acme Studio/Design/synced").string()},
                      300);
  EXPECT_EQ(ran.status, 0) << ran.err << "\n" << extension_log();
  for (const auto& [relative, contents] : tree) {
    EXPECT_EQ(ok_output({"cat", at("Acme Studio/Design/synced/" + relative).string()}), contents)
        << relative;
  }
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [relative, contents] : tree)
          if (service_contents("ws-design", "synced/" + relative) != contents) return false;
        return true;
      },
      15min, 2s))
      << extension_log();
  for (const auto& [relative, contents] : tree)
    EXPECT_EQ(uploads_of(fs::path(relative).filename().string()), 1u) << relative;
}

}  // namespace
}  // namespace kestro::testing
