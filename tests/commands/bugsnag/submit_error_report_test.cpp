// The user's error report from the frontend's call through the dispatcher to the fake
// error-reporting service: the state snapshot, the recent log lines, the user, and the
// failures the frontend sees.
#include "commands/bugsnag/submit_error_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/interface/shell_commands.h"
#include "commands/support/command_fixture.h"
#include "core/json/writer.h"
#include "logging/log_level.h"
#include "support/fake_error_reports/fake_error_reports.h"

namespace kestro::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Sends a report through the dispatcher and reads it back as the service received it. The
// constructor points the reporter at the local fake through two environment variables and installs
// the real body in the shell's command slot; each test then prepares state_, stores_ and the log
// folder, calls the command, and looks at the delivered JSON through event(). The variables belong
// to the whole process, so they must be set before the call and are removed again by the
// destructor. The failure test redirects the same variables to reach errors the fake cannot
// produce.
class SubmitErrorReportTest : public testing::CommandFixture {
 protected:
  // The member reports_ is constructed before this body runs, so its address is already known
  // here.
  SubmitErrorReportTest() {
    ::setenv("KESTRO_BUGSNAG_NOTIFY_URL", reports_.notify_url().c_str(), 1);
    ::setenv("KESTRO_BUGSNAG_API_KEY", "fedcba9876543210fedcba9876543210", 1);
    // Only this slot is filled, and it must be filled before manage(), which receives a copy of
    // the struct.
    ShellCommandBodies bodies;
    bodies.submit_error_report = submit_error_report;
    shell().manage(std::make_shared<ShellCommandBodies>(bodies));
  }
  ~SubmitErrorReportTest() override {
    // Comes first so that it runs while the variables are still set and reports_ still exists;
    // members are destroyed only after this body.
    finish();
    ::unsetenv("KESTRO_BUGSNAG_NOTIFY_URL");
    ::unsetenv("KESTRO_BUGSNAG_API_KEY");
  }

  fs::path log_folder() const { return home_ / "Library/Logs/kestro.desktop"; }

  // Returns a reference into bodies_, which the next call replaces. Keep a copy when two reports
  // are compared. at() throws when the report never arrived, so a missing report cannot pass
  // unnoticed.
  const json::Value& event(std::size_t report = 0) const {
    bodies_ = reports_.report_bodies();
    return bodies_.at(report).find("events")->as_array().at(0);
  }

  testing::FakeErrorReports reports_;
  // Owns the parsed reports so that the reference from event() outlives the call; mutable because
  // event() is const.
  mutable std::vector<json::Value> bodies_;
};

TEST_F(SubmitErrorReportTest, SignedInReportCarriesTheUserStateAndRecentLines) {
  // The nullopt is the expected current sign-in, so the swap succeeds only while nobody is signed
  // in.
  ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
  state_->sync_paused() = true;
  state_->online()->store(true);
  // 1767225600 seconds is midnight UTC on 1 January 2026, the instant that appears in the expected
  // mount state below.
  state_->set_mount_state(state::Mounted{"/home/u/Kestro", *time::from_unix_seconds(1767225600)});
  ASSERT_TRUE(logging::save_log_level_preference(*stores_, "debug"));
  fs::create_directories(log_folder());
  // Two JSON lines: the first carries a callback address with a code and a state, to show that
  // both are masked on the way out.
  std::ofstream(log_folder() / "kestro.2026-12-15.log")
      << R"({"level":"INFO","fields":{"message":"Callback","url":"kestro://callback?code=C-SECRET&state=S-SECRET"}})"
      << "\n{\"level\":\"INFO\",\"fields\":{\"message\":\"last\"}}\n";

  const testing::CallAnswer answer = call("submit_error_report", R"({"description":" it broke "})");
  ASSERT_TRUE(answer.answered);
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  ASSERT_EQ(reports_.request_count(), 1u);
  const testing::RecordedRequest request = reports_.reports()[0];
  EXPECT_EQ(request.header("Bugsnag-Api-Key"), "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(request.header("Bugsnag-Payload-Version"), "5");
  // Searches the raw body and not one field, so the values may not slip through in any other part
  // of the report.
  EXPECT_THAT(request.body, Not(HasSubstr("SECRET")));

  const json::Value& e = event();
  // The description goes out as typed, with its outer blanks kept.
  EXPECT_EQ(json::write_value(*e.find("exceptions")),
            R"([{"errorClass":"UserReport","message":" it broke ","stacktrace":[]}])");
  EXPECT_EQ(json::write_value(*e.find("user")), R"({"id":"u1","email":"user@example.com"})");
  // Compared as written text, so the order of the members counts too. The mount state is a
  // readable string, not a nested object, hence the escaped quotes.
  EXPECT_EQ(json::write_value(*e.find("metaData")->find("appState")),
            R"({"logLevel":"debug","mountState":"Mounted { mount_path: \"/home/u/Kestro\", )"
            R"(mounted_at: 2026-01-01T00:00:00.000000Z }","online":true,"syncPaused":true})");
  const auto& lines = e.find("metaData")->find("logs")->find("recentLines")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].as_string(), HasSubstr("code=[redacted]&state=[redacted]"));
  EXPECT_EQ(e.find("severity")->as_string(), "warning");
  EXPECT_EQ(e.find("unhandled")->as_bool(), false);
  EXPECT_EQ(e.find("context")->as_string(), "Troubleshooting page");
  EXPECT_EQ(json::write_value(*e.find("app")),
            R"({"version":"1.2.3","releaseStage":"production"})");
  EXPECT_EQ(e.find("device")->find("osName")->as_string(), "macos");
  // find() gives a null pointer for an absent member: the machine's name is not part of the
  // report.
  EXPECT_EQ(e.find("device")->find("hostname"), nullptr);
  EXPECT_TRUE(log_.contains(log::Level::Info, "kestro_desktop_lib::commands::bugsnag",
                            "User error report submitted to Bugsnag"));
}

TEST_F(SubmitErrorReportTest, NobodySignedInNoSavedLevelNoLogs) {
  state_->online()->store(false);
  ASSERT_TRUE(call("submit_error_report", R"({"description":""})").ok);
  ASSERT_TRUE(call("submit_error_report", R"({"description":""})").ok);
  ASSERT_EQ(reports_.request_count(), 2u);
  // Copied, not referenced, because the second event() call replaces the storage the first result
  // lives in.
  const json::Value first = event(0);
  const json::Value second = event(1);
  EXPECT_EQ(first.find("user"), nullptr);
  EXPECT_EQ(first.find("exceptions")->as_array()[0].find("message")->as_string(), "");
  // With nothing saved the level falls back to "info", and without a log folder the recent lines
  // are an empty array, not an error.
  EXPECT_EQ(json::write_value(*first.find("metaData")),
            R"({"appState":{"logLevel":"info","mountState":"Unmounted","online":false,)"
            R"("syncPaused":false},"logs":{"recentLines":[]}})");
  // Both reports have the same content, yet their hashes differ, so the service does not merge
  // them into one group.
  EXPECT_NE(first.find("groupingHash")->as_string(), second.find("groupingHash")->as_string());
}

TEST_F(SubmitErrorReportTest, FailuresReachTheFrontendWithoutTheirCauses) {
  reports_.fail_with(400, "nope");
  testing::CallAnswer refused = call("submit_error_report", R"({"description":"x"})");
  EXPECT_FALSE(refused.ok);
  // An answer from the service is passed on with its status and body, unlike a failed connection,
  // whose cause is left out.
  EXPECT_EQ(refused.error(), "Bugsnag API returned 400 Bad Request: nope");
  EXPECT_TRUE(log_.contains(log::Level::Error, "kestro_desktop_lib::commands::bugsnag",
                            "Failed to submit user error report to Bugsnag"));

  ::setenv("KESTRO_BUGSNAG_NOTIFY_URL", "http://127.0.0.1:1/", 1);
  EXPECT_EQ(call("submit_error_report", R"({"description":"x"})").error(),
            "Failed to send Bugsnag report");

  // Without a HOME the log folder cannot be resolved and nothing is sent.
  const std::string home = std::getenv("HOME");
  ::setenv("HOME", "", 1);
  // HOME is emptied only for this call and restored from a copy, since setenv may invalidate the
  // pointer getenv returned.
  testing::CallAnswer no_home = call("submit_error_report", R"({"description":"x"})");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_THAT(no_home.error(), HasSubstr("Cannot resolve the log directory"));
  EXPECT_TRUE(log_.contains(log::Level::Error, "kestro_desktop_lib::commands::bugsnag",
                            "Failed to resolve app log directory for error report"));
  // Only the refused report reached the fake: the second went to another address, and the third
  // failed before sending.
  EXPECT_EQ(reports_.request_count(), 1u);
}

}  // namespace
}  // namespace kestro::commands
