// The crash hook in child processes (a panic on the main thread, one in a background task the
// program survives, a thrown number, two tasks at once), the pending report sent at the next
// start to the fake error-reporting service, and what happens when that service fails.
#include "bugsnag/crash_report.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bugsnag/os_version.h"
#include "bugsnag/payload.h"
#include "bugsnag/pending_report.h"
#include "core/json/parse.h"
#include "core/json/writer.h"
#include "support/fake_error_reports/fake_error_reports.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

// Crashes a helper program in a child process, inspects the report it leaves in a temporary log
// folder, then sends that report to a fake service in this process. A report thus passes through
// two stages: the crash hook writes it, and a later call reads, sends and removes it. Tests of the
// second stage run the helper first or write the report file themselves. A report is deleted once
// sent or found unusable, and kept when sending fails. POSIX leaves it to the program to declare
// environ, which passes this environment to the child.
extern char** environ;

namespace kestro::bugsnag {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Target of the warnings about the report file itself; the start-up task logs under the shorter
// kestro_desktop_lib.
constexpr std::string_view kBugsnagTarget = "kestro_desktop_lib::bugsnag";

// The status stays -1 when the helper could not be started.
struct Child {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Output files are named after the mode, so two different modes in one test keep their output
// apart. They go in the folder above the logs, where they cannot upset a listing of the log
// folder.
Child run_helper(const testing::TempDir& dir, const std::string& mode, const fs::path& folder) {
  const std::string out = (dir / (mode + ".out")).string();
  const std::string err = (dir / (mode + ".err")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The argument list needs writable char pointers, so the texts are copied into locals that live
  // until the spawn returns.
  std::string program = KESTRO_CRASH_HELPER;
  std::string folder_text = folder.string();
  std::string mode_text = mode;
  char* argv[] = {program.data(), mode_text.data(), folder_text.data(), nullptr};
  pid_t pid = -1;
  Child child;
  // The result is kept aside so that the file actions are released whether or not the spawn
  // worked.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return child;
  int status = 0;
  ::waitpid(pid, &status, 0);
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  child.out = dir.read_file(mode + ".out");
  child.err = dir.read_file(mode + ".err");
  return child;
}

// Each test gets its own folder, log file and fake service. The log file holds two lines, one with
// a token nested inside a JSON string, so that the report's recent lines and their redaction can
// both be checked.
class CrashReportTest : public ::testing::Test {
 protected:
  CrashReportTest() {
    fs::create_directories(logs_);
    // A log line with secrets in it, written before the crash.
    std::ofstream(logs_ / "kestro.2026-12-15.log")
        << R"({"level":"INFO","target":"kestro_desktop_lib::auth","fields":{"message":"Token refreshed","response":"{\"refresh_token\":\"RT-SECRET\"}"}})"
        << "\n"
        << R"({"level":"INFO","fields":{"message":"before the crash"}})"
        << "\n";
  }

  fs::path report_path() const { return logs_ / kCrashReportFileName; }

  // An unreadable report is recorded as a failure and returned as an empty payload, so callers
  // check the number of events before indexing.
  Payload read_report() const {
    auto parsed = parse_bugsnag_payload(dir_.read_file("logs/crash_report.json"));
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : Payload{};
  }

  // Builds a new client on each call, aimed at the fake service. A test may change the address in
  // its copy without affecting later calls.
  ReportTransport transport() const {
    auto client = api::http::Client::create();
    EXPECT_TRUE(client);
    return ReportTransport{*client, endpoint_.notify_url()};
  }

  // Must be declared before logs_, whose initializer uses it; members are initialized in
  // declaration order.
  testing::TempDir dir_;
  fs::path logs_ = dir_ / "logs";
  testing::FakeErrorReports endpoint_;
};

TEST_F(CrashReportTest, PanicOnTheMainThreadLeavesTheReportAndEndsTheProcess) {
  const Child child = run_helper(dir_, "main", logs_);
  // The helper's earlier terminate handler aborts, so the status is 128 + 6 = 134 on the usual
  // platforms. Its line on standard error shows that the hook passed control on to it.
  EXPECT_EQ(child.status, 128 + SIGABRT) << child.err;
  EXPECT_THAT(child.err, HasSubstr("earlier terminate handler"));
  ASSERT_TRUE(fs::exists(report_path())) << child.err;
  struct stat info {};
  ASSERT_EQ(::stat(report_path().c_str(), &info), 0);
  // The mask keeps the permission bits alone; the report is readable and writable by its owner and
  // nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the report is left in the folder: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs_)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("crash_report.json", "kestro.2026-12-15.log"));

  const Payload report = read_report();
  ASSERT_EQ(report.events.size(), 1u);
  const Event& event = report.events[0];
  EXPECT_EQ(report.api_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(report.payload_version, "5");
  EXPECT_EQ(report.notifier, (Notifier{"Kestro Desktop", "0.3.3", "https://kestro.example"}));
  ASSERT_EQ(event.exceptions.size(), 1u);
  EXPECT_EQ(event.exceptions[0].error_class, "Panic");
  EXPECT_EQ(event.exceptions[0].message, "main thread gave up");
  // The single frame names the place that called panic, in the helper's source, while its method
  // is the fixed word panic.
  ASSERT_EQ(event.exceptions[0].stacktrace.size(), 1u);
  const StackFrame& frame = event.exceptions[0].stacktrace[0];
  EXPECT_THAT(frame.file, ::testing::EndsWith("crash_helper.cpp"));
  EXPECT_EQ(frame.method, "panic");
  EXPECT_GT(frame.line_number, 0u);
  // The same file:line text must appear in the event's context and in the panic metadata.
  const std::string location = fmt::format("{}:{}", frame.file, frame.line_number);
  EXPECT_EQ(event.context, "Panic at " + location);
  EXPECT_EQ(event.severity, "error");
  EXPECT_EQ(event.severity_reason.type, "unhandledPanic");
  EXPECT_TRUE(event.unhandled);
  EXPECT_FALSE(event.user);
  EXPECT_FALSE(event.grouping_hash);
  EXPECT_EQ(event.app, (App{"0.3.3", "production"}));
  EXPECT_EQ(event.device, (Device{"macos", "12.5", std::nullopt}));
  EXPECT_TRUE(event.breadcrumbs.empty());
  EXPECT_EQ(event.meta_data.find("panic")->find("location")->as_string(), location);
  EXPECT_FALSE(event.meta_data.find("panic")->find("backtrace")->as_string().empty());
  // Both log lines are carried over in file order, so the one written last is at index 1.
  const json::Value& lines = *event.meta_data.find("logs")->find("recentLines");
  ASSERT_EQ(lines.as_array().size(), 2u);
  EXPECT_THAT(lines.as_array()[1].as_string(), HasSubstr("before the crash"));
  // Searches the raw text rather than the parsed fields, so the token would be found wherever it
  // had ended up.
  EXPECT_THAT(dir_.read_file("logs/crash_report.json"), Not(HasSubstr("RT-SECRET")));
}

TEST_F(CrashReportTest, PanicInABackgroundTaskIsRecordedAndTheProgramGoesOn) {
  const Child child = run_helper(dir_, "task", logs_);
  EXPECT_EQ(child.status, 0) << child.err;
  // The sink installed before the hook ran after it.
  EXPECT_EQ(child.out, "earlier sink: task 0 gave up\nsurvived\n");
  // The panic did not end the helper, yet the report is complete and still marked unhandled.
  const Payload report = read_report();
  ASSERT_EQ(report.events.size(), 1u);
  EXPECT_EQ(report.events[0].exceptions[0].message, "task 0 gave up");
  EXPECT_THAT(report.events[0].exceptions[0].stacktrace[0].file,
              ::testing::EndsWith("crash_helper.cpp"));
  EXPECT_TRUE(report.events[0].unhandled);
  // Not sent at once: nothing reached the service.
  EXPECT_EQ(endpoint_.request_count(), 0u);
}

TEST_F(CrashReportTest, ACrashThatCarriesNoTextIsAnUnknownPanic) {
  const Child child = run_helper(dir_, "number", logs_);
  EXPECT_EQ(child.status, 128 + SIGABRT) << child.err;
  const Payload report = read_report();
  ASSERT_EQ(report.events.size(), 1u);
  EXPECT_EQ(report.events[0].exceptions[0].message, "Unknown panic");
  EXPECT_EQ(report.events[0].context, "Panic at <unknown>:0");
}

// Both runs share one log folder. The report has a fixed name, so the second crash takes the place
// of the first instead of adding to it.
TEST_F(CrashReportTest, ALaterCrashReplacesTheEarlierReport) {
  ASSERT_EQ(run_helper(dir_, "task", logs_).status, 0);
  ASSERT_EQ(run_helper(dir_, "main", logs_).status, 128 + SIGABRT);
  EXPECT_EQ(read_report().events.at(0).exceptions.at(0).message, "main thread gave up");
}

// The helper's tasks wait for each other before they panic, so the two writes compete. Either
// message may win, but the file must parse and hold a single event, not a mixture.
TEST_F(CrashReportTest, CrashesAtTheSameTimeLeaveOneWholeReport) {
  const Child child = run_helper(dir_, "two-tasks", logs_);
  EXPECT_EQ(child.status, 0) << child.err;
  const Payload report = read_report();
  ASSERT_EQ(report.events.size(), 1u);
  EXPECT_THAT(report.events[0].exceptions[0].message,
              ::testing::AnyOf("task 0 gave up", "task 1 gave up"));
}

TEST_F(CrashReportTest, NextStartSendsTheReportAndRemovesIt) {
  ASSERT_EQ(run_helper(dir_, "main", logs_).status, 128 + SIGABRT);
  // Read before sending, because a successful send removes the file.
  const Payload written = read_report();
  auto sent = send_pending_crash_report(transport(), logs_);
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_TRUE(*sent);
  EXPECT_FALSE(fs::exists(report_path()));
  const auto reports = endpoint_.reports();
  ASSERT_EQ(reports.size(), 1u);
  const testing::RecordedRequest& request = reports[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Bugsnag-Api-Key"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(request.header("Bugsnag-Payload-Version"), "5");
  const std::string sent_at = request.header("Bugsnag-Sent-At").value_or("");
  // The time carries the offset +00:00, not Z, and a fraction of 3, 6 or 9 digits or none at all.
  EXPECT_TRUE(std::regex_match(
      sent_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << sent_at;
  auto body = parse_bugsnag_payload(request.body);
  ASSERT_TRUE(body);
  // Compares parsed payloads, so the body need not match the file byte for byte.
  EXPECT_EQ(*body, written);

  // Nothing left: nothing sent, nothing logged.
  testing::LogCapture capture;
  // With no report present the call succeeds with false, which sets "nothing to do" apart from an
  // error.
  auto again = send_pending_crash_report(transport(), logs_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(endpoint_.request_count(), 1u);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(CrashReportTest, AFailingServiceKeepsTheReportForTheNextStart) {
  ASSERT_EQ(run_helper(dir_, "task", logs_).status, 0);
  // The service's status and body text both end up in the error chain expected below.
  endpoint_.fail_with(401, "bad key");
  auto sent = send_pending_crash_report(transport(), logs_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(
      sent.error().chain(),
      "Failed to send crash report to Bugsnag: Bugsnag API returned 401 Unauthorized: bad key");
  EXPECT_TRUE(fs::exists(report_path()));

  // No service at all.
  ReportTransport nowhere = transport();
  // Nothing is expected to listen on port 1 of the local machine, so the connection itself fails
  // and no status comes back. The report kept after the 401 is what this attempt tries to send.
  nowhere.notify_url = "http://127.0.0.1:1/";
  auto offline = send_pending_crash_report(nowhere, logs_);
  ASSERT_FALSE(offline);
  EXPECT_THAT(offline.error().chain(),
              HasSubstr("Failed to send crash report to Bugsnag: Failed to send Bugsnag report"));
  EXPECT_TRUE(fs::exists(report_path()));
}

TEST_F(CrashReportTest, TheStartUpTaskLogsItsOutcome) {
  ASSERT_EQ(run_helper(dir_, "task", logs_).status, 0);
  auto tasks = app::BackgroundTasks::create();
  {
    // Capturing starts before the task does, so its warning cannot be missed.
    testing::LogCapture capture;
    endpoint_.fail_with(500, "down");
    ASSERT_TRUE(start_pending_crash_report_task(*tasks, transport(), logs_));
    // The start call returning true does not mean the report was handled; the log and the file are
    // looked at once the task has finished.
    ASSERT_TRUE(tasks->wait_until_idle(std::chrono::seconds(20)));
    auto warn =
        capture.find(log::Level::Warn, "kestro_desktop_lib", "Failed to send pending crash report");
    ASSERT_TRUE(warn);
    EXPECT_EQ(capture.field(*warn, "error"),
              "Failed to send crash report to Bugsnag: Bugsnag API returned 500 Internal Server "
              "Error: down");
    // The background task follows the same rule as a direct call: a failed send leaves the report
    // for another start.
    EXPECT_TRUE(fs::exists(report_path()));
  }
}

TEST_F(CrashReportTest, ACorruptReportIsDeletedUnsentAndUnknownKeysAreNotSent) {
  // Three kinds of damage: valid JSON without the needed members, a text cut off in the middle,
  // and no JSON at all.
  for (const char* text : {"{}", "{\"apiKey\":\"k\",\"payl", "not json"}) {
    std::ofstream(report_path()) << text;
    testing::LogCapture capture;
    auto sent = send_pending_crash_report(transport(), logs_);
    // A corrupt file is no error to the caller: the result is success with false, plus a warning
    // in the log.
    ASSERT_TRUE(sent) << text;
    EXPECT_FALSE(*sent) << text;
    EXPECT_FALSE(fs::exists(report_path())) << text;
    EXPECT_TRUE(
        capture.contains(log::Level::Warn, kBugsnagTarget, "Corrupt crash report file, deleting"))
        << text;
  }
  EXPECT_EQ(endpoint_.request_count(), 0u);

  // A report with members the reader does not know is sent as read, without them.
  ASSERT_EQ(run_helper(dir_, "task", logs_).status, 0);
  std::string text = dir_.read_file("logs/crash_report.json");
  // Position 1 is just behind the opening brace, and the inserted text ends with a comma, so the
  // report stays valid JSON.
  text.insert(1, R"("futureMember":{"x":1},)");
  std::ofstream(report_path(), std::ios::trunc) << text;
  auto sent = send_pending_crash_report(transport(), logs_);
  ASSERT_TRUE(sent);
  ASSERT_EQ(endpoint_.request_count(), 1u);
  // The body is written anew from the parsed report, which is why the unknown member is gone.
  EXPECT_THAT(endpoint_.reports()[0].body, Not(HasSubstr("futureMember")));
}

TEST_F(CrashReportTest, AReportIsReadNeitherThroughALinkNorPastItsLimit) {
  ASSERT_EQ(run_helper(dir_, "task", logs_).status, 0);
  const std::string report = dir_.read_file("logs/crash_report.json");
  // A link planted in the report's place, to a report elsewhere: not read, not sent, and only
  // the link removed.
  fs::rename(report_path(), dir_ / "elsewhere.json");
  // The target is a valid report, so it would be sent if the link were followed.
  fs::create_symlink(dir_ / "elsewhere.json", report_path());
  {
    testing::LogCapture capture;
    auto sent = send_pending_crash_report(transport(), logs_);
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(capture.contains(log::Level::Warn, kBugsnagTarget,
                                 "Ignored symbolic link in place of crash report file, deleting"));
  }
  // Asks about the link itself; a plain exists call would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(report_path())));
  EXPECT_EQ(dir_.read_file("elsewhere.json"), report);
  // Also a link to an endless device ends at once.
  fs::create_symlink("/dev/zero", report_path());
  // Reading through this link would never reach an end, so returning at all shows that it was not
  // followed.
  auto zero = send_pending_crash_report(transport(), logs_);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);

  // A whole report padded past the limit counts as corrupt and is removed unsent.
  std::ofstream(report_path(), std::ios::binary)
      << report << std::string(kMaxCrashReportBytes - report.size() + 1, ' ');
  {
    testing::LogCapture capture;
    // The padding brings the file to exactly one byte over kMaxCrashReportBytes. Trailing spaces
    // are allowed in JSON, so the size alone makes the report count as corrupt.
    auto sent = send_pending_crash_report(transport(), logs_);
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(
        capture.contains(log::Level::Warn, kBugsnagTarget, "Corrupt crash report file, deleting"));
  }
  EXPECT_FALSE(fs::exists(report_path()));
  // Covers the whole test: neither link nor the oversized file led to a request.
  EXPECT_EQ(endpoint_.request_count(), 0u);
}

TEST(OsVersion, FromTheOsReleaseFileOrUnknown) {
  testing::TempDir dir;
  const fs::path file = dir.write_file("os-release",
                                       "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                       "VERSION=\"12 (bookworm)\"\n");
  // VERSION_ID wins over VERSION, giving 12 and not "12 (bookworm)".
  EXPECT_EQ(get_os_version(file), "12");
  // Without VERSION_ID the VERSION value is used, with its single quotes and the spaces inside
  // them removed.
  EXPECT_EQ(get_os_version(dir.write_file("v", "VERSION=' 15.2 '\n")), "15.2");
  EXPECT_EQ(get_os_version(dir / "missing"), "unknown");
  // A file that has neither key gives the same answer as a missing file.
  EXPECT_EQ(get_os_version(dir.write_file("empty", "NAME=x\n")), "unknown");
}

}  // namespace
}  // namespace kestro::bugsnag
