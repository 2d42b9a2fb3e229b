// Reads in the folder as a user has it: the real application signed in and its extension
// mounting the tree. A reader whose download the service sends slowly, ended with SIGTERM,
// ends at once and the download stops; nothing downloaded outlives the application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files/pattern_bytes.h"
#include "support/user_world/user_world.h"

extern char** environ;

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderReads : public UserWorld {
 protected:
  // The downloaded copies and partial files in the domain's temporary folder and the process's.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> out;
    for (const fs::path& folder :
         {home_ / "Library" / "Application Support" / "FileProvider" / "kestro.sync.tmp",
          home_ / "tmp"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("wsfile_") || name.starts_with("shfile_") || name.ends_with(".part"))
          out.push_back(name);
      }
    }
    return out;
  }
};

TEST_F(FolderReads, AReaderEndedMidDownloadEndsAtOnceAndNothingDownloadedOutlivesTheApp) {
  const std::optional<FakeNode> folder = service_node("ws-design", "Project 1");
  ASSERT_TRUE(folder);
  FakeNode big;
  big.id = "big-drawing";
  big.container_id = "ws-design";
  big.parent_id = folder->id;
  big.name = "drawing.bin";
  big.contents = pattern_bytes(12 * 1024 * 1024);
  fake_.account().update([&](AccountData& data) {
    data.nodes.push_back(big);
    ++data.listing_generation;
  });
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  const fs::path file = at("Acme Studio/Design/Project 1/drawing.bin");
  // Readable once the first sync has ended (the extension offers contents only then).
  ASSERT_TRUE(eventually([&] { return ::access(file.c_str(), R_OK) == 0; }, 60s))
      << extension_log();

  // 16 KiB every 200 ms: the file's first bytes, which the open waits for, take more than a
  // second and a half.
  fake_.script("GET", "/v1.0/workspace/{container_id}/storage/{node_id}/read",
               ScriptedAnswer::slow_route(16 * 1024, 200ms));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = "cat";
  std::string path = file.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t reader = -1;
  ASSERT_EQ(::posix_spawnp(&reader, "cat", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_TRUE(fake_.wait_for_request(1, 60s));
  ASSERT_TRUE(eventually(
      [&] {
        for (const RecordedRequest& request : fake_.requests())
          if (request.path.ends_with("/big-drawing/read")) return true;
        return false;
      },
      60s))
      << extension_log();
  std::this_thread::sleep_for(500ms);  // bytes are under way

  ::kill(reader, SIGTERM);
  int status = 0;
  const bool ended =
      eventually([&] { return ::waitpid(reader, &status, WNOHANG) == reader; }, 10s, 20ms);
  if (!ended) {
    ::kill(reader, SIGKILL);
    stop_app();  // the extension's stop answers the reader's open
    ::waitpid(reader, &status, 0);
  }
  ASSERT_TRUE(ended) << "the reader did not end at once\n" << extension_log();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(fake_.wait_for_abandoned(1, 10s)) << "the download went on\n" << extension_log();
  EXPECT_TRUE(eventually([&] { return downloaded().empty(); }, 10s))
      << ::testing::PrintToString(downloaded());

  // The next reader gets the whole file; once the application ended, its copy is gone too.
  EXPECT_TRUE(ok_output({"cat", file.string()}) == big.contents);
  EXPECT_FALSE(downloaded().empty());
  stop_app();
  EXPECT_TRUE(downloaded().empty()) << ::testing::PrintToString(downloaded());
}

}  // namespace
}  // namespace kestro::testing
