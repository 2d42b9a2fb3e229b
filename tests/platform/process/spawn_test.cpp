#include "platform/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process/detached_runner.h"
#include "support/files/temp_dir.h"

namespace kestro::platform::process {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// A child whose standard streams are the caller's descriptors: it reads what was written, and
// the caller's own ends are closed in it (so end of file arrives once the caller closes its
// end).
TEST(SpawnProgram, ConnectedStreamsReachTheChildAndNothingElseLeaksIntoIt) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions options;
  options.standard_input = in[0];
  options.standard_output = out[1];
  // The descriptors the child holds open besides 0, 1 and 2.
  auto pid = spawn_program({"sh", "-c", "cat; ls /proc/self/fd | wc -l"}, options);
  ASSERT_TRUE(pid) << pid.error().message();
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "hello\n", 6), 6);
  ::close(in[1]);
  const std::string output = read_all(out[0]);
  ::close(out[0]);
  EXPECT_EQ(wait_for_exit(*pid, "sh").value(), 0);
  // "cat" echoed the line; "ls" saw 0, 1, 2 and its own listing descriptor only.
  EXPECT_EQ(output, "hello\n4\n");
}

TEST(SpawnProgram, ExitStatusesSignalsAndStartFailures) {
  EXPECT_EQ(wait_for_exit(*spawn_program({"sh", "-c", "exit 5"}), "sh").value(), 5);
  EXPECT_EQ(wait_for_exit(*spawn_program({"sh", "-c", "kill -TERM $$"}), "sh").value(), 128 + 15);
  // Without the search path a bare name is not found.
  SpawnOptions exact;
  exact.search_path = false;
  auto bare = spawn_program({"true"}, exact);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message().rfind("Failed to start true: ", 0), 0u)
      << bare.error().message();
  EXPECT_TRUE(spawn_program({"/bin/true"}, exact));
  EXPECT_FALSE(spawn_program({}));
  EXPECT_FALSE(spawn_program({""}));
}

TEST(DetachedProcessRunner, AnswersOnceStartedAndTheProgramRunsOn) {
  testing::TempDir dir;
  const std::filesystem::path gate = dir / "gate";
  const std::filesystem::path made = dir / "made";
  DetachedProcessRunner runner;
  // The program cannot end before the gate exists, so an answer now means it was not waited for.
  EXPECT_EQ(runner
                .run({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; touch \"$1\"",
                      gate.string(), made.string()})
                .value(),
            0);
  EXPECT_FALSE(std::filesystem::exists(made));
  dir.write_file("gate", "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(made) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a bounded wait
  }
  EXPECT_TRUE(std::filesystem::exists(made));
  EXPECT_FALSE(runner.run({"kestro-no-such-program-anywhere"}));
}

}  // namespace
}  // namespace kestro::platform::process
