// The process-wide logger: installed once, a second call answers the same handle.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/log/log.h"
#include "logging/log_level.h"
#include "logging/logging.h"
#include "support/files/temp_dir.h"

namespace kestro::logging {
namespace {

// Calls init_logging twice with different folders and checks that the second call only prints a
// notice: its folder is not created and the first filter stays in force.
TEST(InitLoggingTest, InstallsOnceAndAnswersTheCachedHandleAfterwards) {
  testing::TempDir dir;
  ::unsetenv("KESTRO_LOG");
  // KESTRO_LOG is unset just before, so the filter compared below is the default and not one from
  // the developer's shell.
  auto first = init_logging(dir / "logs");
  ASSERT_TRUE(first) << first.error().chain();
  ::testing::internal::CaptureStdout();
  auto second = init_logging(dir / "other");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(printed, "Logging already initialized, returning cached reload handle\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  EXPECT_EQ((*first)->current().to_string(), "kestro_desktop=info");
  EXPECT_TRUE(apply_log_level(*first, "debug"));
}

}  // namespace
}  // namespace kestro::logging
