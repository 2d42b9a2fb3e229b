// The folder as a user has it: the real application signed in, its extension mounting the
// tree, programs writing into it, and the service receiving each save once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files/pattern_bytes.h"
#include "support/user_world/user_world.h"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Folder : public UserWorld {};

TEST_F(Folder, ShowsTheAccountAndACopiedFileReachesTheServiceOnce) {
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  EXPECT_TRUE(fs::is_directory(at("Acme Studio/Design/Project 1/Part 1"))) << extension_log();
  EXPECT_EQ(ok_output({"cat", at("Acme Studio/Design/Project 1/Part 1/notes-01.txt").string()}),
            service_contents("ws-design", "Project 1/Part 1/notes-01.txt"));

  const std::string contents = pattern_bytes(300'000);
  const fs::path source = local("report.bin");
  fs::create_directories(source.parent_path());
  {
    std::ofstream out(source, std::ios::binary);
    out << contents;
  }
  ok_output({"cp", source.string(), at("Acme Studio/Design/Project 1/report.bin").string()});
  EXPECT_TRUE(eventually(
      [&] { return service_contents("ws-design", "Project 1/report.bin") == contents; }, 5min))
      << extension_log();
  EXPECT_EQ(uploads_of("report.bin"), 1u);
}

}  // namespace
}  // namespace kestro::testing
