/*
 * Checks three runners that share one run() call taking an argument vector: one starts the program
 * and answers its exit status, one only logs it, and one records the vector for later inspection.
 * A non-zero exit status is a value, not an error; errors are for programs that cannot be started.
 */
#include "platform/process/process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log/level.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::platform::process {
namespace {

TEST(SystemProcessRunner, AnswersTheExitStatus) {
  SystemProcessRunner runner;
  EXPECT_EQ(runner.run({"true"}).value(), 0);
  EXPECT_EQ(runner.run({"false"}).value(), 1);
  EXPECT_EQ(runner.run({"sh", "-c", "exit 7"}).value(), 7);
}

TEST(SystemProcessRunner, ShellCharactersInArgumentsStayLiteral) {
  testing::TempDir dir;
  // A single file name full of shell syntax. If a shell ever read it, the part after the semicolon
  // would create a file named "injected".
  const std::filesystem::path odd = dir / "a;touch injected $(id) `x` | b";
  SystemProcessRunner runner;
  ASSERT_EQ(runner.run({"touch", odd.string()}).value(), 0);
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
  // A shell would resolve the relative name against the working directory, not the temporary one,
  // so both places are checked.
  EXPECT_FALSE(std::filesystem::exists("injected"));
}

TEST(SystemProcessRunner, MissingProgramOrEmptyVectorIsAnError) {
  SystemProcessRunner runner;
  auto missing = runner.run({"kestro-no-such-program-anywhere"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("kestro-no-such-program-anywhere"), std::string::npos);
  EXPECT_FALSE(runner.run({}));
  // An empty program name is refused just like an empty vector.
  EXPECT_FALSE(runner.run({""}));
}

TEST(SkippingProcessRunner, RunsNothingAndLogsTheProgram) {
  // Must exist before the run, so that the log event is caught.
  testing::LogCapture capture;
  testing::TempDir dir;
  SkippingProcessRunner runner;
  const std::filesystem::path file = dir / "made";
  // Answers 0 as if the program had succeeded, so callers carry on normally.
  EXPECT_EQ(runner.run({"touch", file.string()}).value(), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  auto event = capture.find(log::Level::Debug, "kestro_desktop_lib::platform::process",
                            "Skipping program that exists only on macOS");
  ASSERT_TRUE(event) << capture.dump();
  EXPECT_EQ(testing::LogCapture::field(*event, "program"), "touch");
}

TEST(RecordingProcessRunner, KeepsEveryVectorAndAnswersTheSetStatus) {
  RecordingProcessRunner runner;
  EXPECT_EQ(runner.run({"killall", "IconServicesAgent"}).value(), 0);
  // Applies to later runs; the first one got the default of 0. Every vector is kept in call order,
  // whatever its status.
  runner.set_exit_status(3);
  EXPECT_EQ(runner.run({"a", "b", "c"}).value(), 3);
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"killall", "IconServicesAgent"},
                                                                   {"a", "b", "c"}}));
}

}  // namespace
}  // namespace kestro::platform::process
