// Crash reporting in the start-up: a report left by a crash of the previous run is sent to the
// error-reporting service at start and removed, and the user's error report command answers
// through the shell-supplied bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "bugsnag/crash_report.h"
#include "commands/interface/shell_commands.h"
#include "lib/startup_fixture.h"
#include "support/fake_error_reports/fake_error_reports.h"

namespace kestro::lib::testing {
namespace {

class StartupCrashReportsTest : public StartupFixture {
 protected:
  StartupCrashReportsTest() {
    ::setenv("KESTRO_BUGSNAG_NOTIFY_URL", reports_.notify_url().c_str(), 1);
  }
  ~StartupCrashReportsTest() override {
    finish();
    ::unsetenv("KESTRO_BUGSNAG_NOTIFY_URL");
  }

  FakeErrorReports reports_;
};

TEST_F(StartupCrashReportsTest, APendingCrashReportIsSentAtStartAndRemoved) {
  const std::filesystem::path folder = home_ / "Library/Logs/kestro.desktop";
  std::filesystem::create_directories(folder);
  bugsnag::CrashInfo crash;
  crash.message = "previous run";
  const std::string text =
      *bugsnag::serialize_bugsnag_payload(bugsnag::build_crash_payload({}, crash, "bt", {}));
  std::ofstream(folder / bugsnag::kCrashReportFileName) << text;

  ASSERT_NO_FATAL_FAILURE(start());
  auto sent = reports_.wait_for_request(1, std::chrono::seconds(20));
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->body.find("previous run"), std::string::npos);
  // The task removes the file once the service answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(folder / bugsnag::kCrashReportFileName) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(folder / bugsnag::kCrashReportFileName));
  EXPECT_TRUE(log_.wait_for(log::Level::Info, "kestro_desktop_lib",
                            "Sent pending crash report to Bugsnag"));

  const auto bodies = app_->state<commands::ShellCommandBodies>();
  ASSERT_TRUE(bodies);
  EXPECT_TRUE(bodies->submit_error_report);
}

}  // namespace
}  // namespace kestro::lib::testing
