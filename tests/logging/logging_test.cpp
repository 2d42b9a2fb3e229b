// The installed logger: the daily file's name and line form, the file filter, standard output,
// the run-time level and the set-up's errors.
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "logging/log_level.h"
#include "logging/recording_line_writer.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::logging {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLineWriter;

// Installs a logger in a temporary folder with a recording writer in place of standard output and
// a clock the test controls, logs a few events and parses the resulting lines as JSON. Events are
// flushed before the file is read, since lines may still be on their way until then. The file
// passes through a filter that can be changed at run time, while standard output gets everything,
// so many tests tell the two apart by comparing lists of messages.
std::vector<nlohmann::ordered_json> read_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::ordered_json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they were written, so the tests can check the order
  // as well as the names.
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::vector<std::string> messages(const std::vector<nlohmann::ordered_json>& lines) {
  std::vector<std::string> out;
  // Needs lines that have "fields" and "message"; the append test therefore reads its hand-written
  // first line directly.
  for (const auto& line : lines) out.push_back(line["fields"]["message"].get<std::string>());
  return out;
}

class LoggingTest : public ::testing::Test {
 protected:
  std::unique_ptr<InstalledLogging> install(std::optional<std::string> env_filter = std::nullopt) {
    LoggingOptions options;
    options.stdout_writer = stdout_;
    options.env_filter = std::move(env_filter);
    // Keeps a KESTRO_LOG set in the surrounding shell from changing the results; a test passes its
    // filter through env_filter instead.
    options.read_environment = false;
    // Reads now_ through this on each call, so a test moves the logger to another day by changing
    // the member.
    options.now = [this] { return now_; };
    auto installed = install_logging(folder_, options);
    EXPECT_TRUE(installed) << installed.error().chain();
    // Null after a failed install, which is why the tests assert the pointer before using it.
    return installed ? std::move(*installed) : nullptr;
  }

  std::filesystem::path file_of(std::chrono::system_clock::time_point day) const {
    return folder_ / DailyFileWriter::file_name("kestro", "log", day);
  }

  testing::TempDir dir_;
  // Built from dir_, which must stay declared first. The folder does not exist yet, so a plain
  // install() also has to create its parents.
  std::filesystem::path folder_ = dir_ / "Library/Logs/kestro.desktop";
  std::shared_ptr<RecordingLineWriter> stdout_ = std::make_shared<RecordingLineWriter>();
  // 2026-12-14T23:59:59Z
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 23h + 59min + 59s;
};

TEST_F(LoggingTest, FileNamesCarryTheUtcDate) {
  EXPECT_EQ(DailyFileWriter::file_name("kestro", "log", now_), "kestro.2026-12-14.log");
  // Month and day are padded to two digits: 2027/1/2 gives "2027-01-02".
  EXPECT_EQ(DailyFileWriter::file_name("kestro", "log",
                                       std::chrono::sys_days(std::chrono::year(2027) / 1 / 2)),
            "kestro.2027-01-02.log");
}

TEST_F(LoggingTest, TheFileKeepsTheProgramsInfoEventsAndStandardOutputKeepsEverything) {
  auto logging = install();
  ASSERT_TRUE(logging);
  KESTRO_LOG_DEBUG("kestro_desktop_lib::sync", "debug of the program");
  KESTRO_LOG_INFO("kestro_desktop_lib::sync", "info of the program", log::field("job_id", 42),
                  log::field("error", "boom"));
  KESTRO_LOG_WARN("kestro_desktop", "warn of the binary");
  KESTRO_LOG_ERROR("hyper::client", "error of a library");
  logging->flush();

  const auto lines = read_lines(file_of(now_));
  // The default filter is kestro_desktop=info. It also matches "kestro_desktop_lib::sync", which
  // begins with that name; the debug event is below the level, and "hyper::client" matches no
  // directive even at error level.
  EXPECT_EQ(messages(lines),
            (std::vector<std::string>{"info of the program", "warn of the binary"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(keys_of(lines[0]),
            (std::vector<std::string>{"timestamp", "level", "fields", "target", "threadId"}));
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["target"], "kestro_desktop_lib::sync");
  EXPECT_EQ(keys_of(lines[0]["fields"]), (std::vector<std::string>{"message", "job_id", "error"}));
  EXPECT_EQ(lines[0]["fields"]["job_id"], 42);

  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : stdout_->lines()) out.push_back(nlohmann::ordered_json::parse(line));
  EXPECT_EQ(messages(out), (std::vector<std::string>{"debug of the program", "info of the program",
                                                     "warn of the binary", "error of a library"}));
  // Standard output has the same form without "threadId", which is written to the file only.
  EXPECT_EQ(keys_of(out[0]), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
}

TEST_F(LoggingTest, SpansAreWrittenOutermostFirst) {
  auto logging = install();
  ASSERT_TRUE(logging);
  {
    log::Span outer(log::Level::Info, "kestro_desktop_lib::sync", "sync_cycle",
                    {log::field("cycle", 7)});
    log::Span inner(log::Level::Info, "kestro_desktop_lib::sync", "workspace", {});
    KESTRO_LOG_INFO("kestro_desktop_lib::sync", "inside");
  }
  logging->flush();
  const auto lines = read_lines(file_of(now_));
  ASSERT_EQ(lines.size(), 1u);
  // "spans" appears when an event is logged inside a span, between "target" and "threadId"; the
  // lines of the other tests do not have it.
  EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"timestamp", "level", "fields", "target",
                                                         "spans", "threadId"}));
  EXPECT_EQ(lines[0]["spans"][0]["name"], "sync_cycle");
  // A span's own fields stand next to its name, not in a nested object.
  EXPECT_EQ(lines[0]["spans"][0]["cycle"], 7);
  EXPECT_EQ(lines[0]["spans"][1]["name"], "workspace");
}

TEST_F(LoggingTest, EventsOnEitherSideOfUtcMidnightLandInConsecutiveFiles) {
  auto logging = install();
  ASSERT_TRUE(logging);
  KESTRO_LOG_INFO("kestro_desktop_lib", "before midnight");
  // Flushed before the clock moves, so the first event cannot be filed under the new date.
  logging->flush();
  // 23:59:59 plus 2 seconds is 00:00:01 on the 15th, so the next event belongs in a new file
  // without a new install.
  now_ += 2s;
  KESTRO_LOG_INFO("kestro_desktop_lib", "after midnight");
  logging->flush();
  EXPECT_EQ(messages(read_lines(folder_ / "kestro.2026-12-14.log")),
            std::vector<std::string>{"before midnight"});
  EXPECT_EQ(messages(read_lines(folder_ / "kestro.2026-12-15.log")),
            std::vector<std::string>{"after midnight"});
}

TEST_F(LoggingTest, TheFileIsAppendedToAndOwnerOnly) {
  std::filesystem::create_directories(folder_);
  std::ofstream(file_of(now_)) << R"({"earlier":"line"})"
                               << "\n";
  auto logging = install();
  ASSERT_TRUE(logging);
  KESTRO_LOG_INFO("kestro_desktop_lib", "appended");
  logging->flush();
  const auto lines = read_lines(file_of(now_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["earlier"], "line");
  std::filesystem::remove(file_of(now_));
  // The first file was made by the test with its default permissions, so the mode can only be
  // checked on a file the logger creates itself, the next day's.
  now_ += 24h;
  KESTRO_LOG_INFO("kestro_desktop_lib", "next day");
  logging->flush();
  EXPECT_EQ(std::filesystem::status(file_of(now_)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LoggingTest, TheFilterVariableSelectsTheFileFilterUntilALevelIsApplied) {
  // The last entry is not a directive and is passed over, while the two others still apply.
  // "upload debug" matches neither of them and stays out of the file.
  auto logging = install("kestro_desktop_lib::sync=debug,hyper=warn,not a directive");
  ASSERT_TRUE(logging);
  KESTRO_LOG_DEBUG("kestro_desktop_lib::sync", "sync debug");
  KESTRO_LOG_DEBUG("kestro_desktop_lib::upload", "upload debug");
  KESTRO_LOG_WARN("hyper::client", "library warn");
  // Applying a level replaces the whole filter, including hyper=warn: afterwards the library's
  // warning is dropped and the program's events need error level.
  ASSERT_TRUE(apply_log_level(logging->handle(), "error"));
  KESTRO_LOG_WARN("hyper::client", "library warn after");
  KESTRO_LOG_WARN("kestro_desktop_lib::sync", "sync warn after");
  KESTRO_LOG_ERROR("kestro_desktop_lib::sync", "sync error after");
  logging->flush();
  EXPECT_EQ(messages(read_lines(file_of(now_))),
            (std::vector<std::string>{"sync debug", "library warn", "sync error after"}));
}

TEST_F(LoggingTest, ALevelAppliedAtRunTimeTakesEffectAtOnceForTheFileOnly) {
  testing::LogCapture capture;
  auto logging = install();
  ASSERT_TRUE(logging);
  KESTRO_LOG_DEBUG("kestro_desktop_lib::sync", "debug before");
  // Level names are accepted in any of the cases used here, and the log entry keeps the name as it
  // was given, "DEBUG".
  ASSERT_TRUE(apply_log_level(logging->handle(), "DEBUG"));
  KESTRO_LOG_DEBUG("kestro_desktop_lib::sync", "debug after");
  KESTRO_LOG_TRACE("kestro_desktop_lib::sync", "trace after");
  ASSERT_TRUE(apply_log_level(logging->handle(), "warn"));
  KESTRO_LOG_INFO("kestro_desktop_lib::sync", "info after warn");
  logging->flush();

  auto changed = capture.all(log::Level::Info, kLoggingTarget, "Log level changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(testing::LogCapture::field(changed[0], "new_level"), "DEBUG");
  // The change is logged under the new filter: the entry for "DEBUG" passes, while the one for
  // "warn" is an info event and is already held back.
  EXPECT_EQ(messages(read_lines(file_of(now_))),
            (std::vector<std::string>{"Log level changed", "debug after"}));
  EXPECT_EQ(logging->handle()->current().to_string(), "kestro_desktop=warn");
  // Three events of the test before the second change, its last info event and the two "Log level
  // changed" entries make 6; no filter applies here.
  EXPECT_EQ(stdout_->lines().size(), 6u);
}

TEST_F(LoggingTest, ApplyLogLevelRefusesUnknownNamesAndHandlesOfNoInstalledLogger) {
  auto logging = install();
  ASSERT_TRUE(logging);
  const std::string before = logging->handle()->current().to_string();
  // "off" is not accepted as a level, and "info " fails because blanks are not trimmed.
  for (const std::string_view name : {"verbose", "", "off", "info "}) {
    Status refused = apply_log_level(logging->handle(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), fmt::format("Invalid log level: {}", name));
  }
  EXPECT_EQ(logging->handle()->current().to_string(), before);

  Status detached = apply_log_level(detached_reload_handle(), "debug");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "Failed to reload log filter");

  // A copy of the handle taken before uninstall() stays usable: applying a level through it fails,
  // but the last filter can still be read and is unchanged.
  LogReloadHandle handle = logging->handle();
  logging->uninstall();
  Status gone = apply_log_level(handle, "debug");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Failed to reload log filter");
  EXPECT_EQ(handle->current().to_string(), before);
}

TEST_F(LoggingTest, AFolderThatCannotBeMadeIsReportedWithItsPath) {
  std::filesystem::create_directories(folder_.parent_path());
  // A regular file at the folder's path makes creating the directory fail, also for root.
  std::ofstream(folder_) << "a file where the folder should be";
  LoggingOptions options;
  options.stdout_writer = stdout_;
  options.read_environment = false;
  auto installed = install_logging(folder_, options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            fmt::format("Failed to create log directory: {}", folder_.string()));
}

TEST_F(LoggingTest, AFolderThatTakesNoFilesIsReportedAsTheFileWritersFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::filesystem::create_directories(folder_);
  // Read and execute without write: the existing folder passes the directory step, and the failure
  // comes when the log file is created.
  std::filesystem::permissions(
      folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  LoggingOptions options;
  options.stdout_writer = stdout_;
  options.read_environment = false;
  auto installed = install_logging(folder_, options);
  // Restored before the assertions, since a failed ASSERT leaves the test and the temporary folder
  // could then not be emptied.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            fmt::format("Failed to create rolling file appender in {}", folder_.string()));
}

TEST(LogFolderTest, TheFallbackIsKestroLogsInTheTemporaryFolder) {
  testing::TempDir temp;
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  EXPECT_EQ(log_folder_or_fallback(fail("no home")), temp.path() / "kestro-logs");
  EXPECT_EQ(log_folder_or_fallback(std::filesystem::path("/home/u/Library/Logs/x")),
            "/home/u/Library/Logs/x");
  // An unset TMPDIR is unset again rather than left empty, so later tests in this process see the
  // same environment.
  if (saved) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace kestro::logging
