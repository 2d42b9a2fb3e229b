// Writes the answers of the frontend's commands, as the C++ side gives them against a database
// a real cycle filled, into fixture files the frontend's tests use as the mock bridge's
// scripted answers. One file per command and case, "<command>.<case>.json":
//
//   {"command": "get_sync_status", "args": {}, "ok": true, "answer": "Connected"}
//
// ("ok" false: "answer" is the rejection's error text). The folder is the environment
// variable KESTRO_FRONTEND_FIXTURES_DIR when set, else the build tree's
// "frontend-fixtures/commands" (CMake passes it in).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/support/synced_fixture.h"
#include "core/json/parse.h"
#include "core/time/format.h"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the commands in a fixed sequence and saves each answer as one JSON file in the folder
// chosen here; an empty environment variable counts as unset. The test first records the
// signed-out answers, then runs a sync, adds transfers, events and credit figures, and records the
// same commands again with data behind them. The sequence matters, since several commands change
// what later ones report. dump() does not judge an answer: it fails only when none came or the
// file could not be written.
fs::path fixtures_dir() {
  if (const char* dir = std::getenv("KESTRO_FRONTEND_FIXTURES_DIR");
      dir != nullptr && *dir != '\0') {
    return dir;
  }
  return KESTRO_FRONTEND_FIXTURES_DEFAULT_DIR;
}

class FrontendFixturesTest : public testing::SyncedFixture {
 protected:
  // A rejection is saved like any other answer, with "ok" false, so a command that starts to fail
  // shows in the file and not as a test failure. Calling it twice with the same command and label
  // overwrites the first file.
  void dump(const std::string& command, const std::string& label, const std::string& args = "{}") {
    // The default "{}" is sent as no arguments at all, but is recorded as an empty object.
    const testing::CallAnswer answer = call(command, args == "{}" ? "" : args);
    ASSERT_TRUE(answer.answered) << command;
    json::Value record = json::Value::object();
    record.add("command", command);
    auto parsed_args = json::parse(args);
    record.add("args", parsed_args ? *parsed_args : json::Value::object());
    record.add("ok", answer.ok);
    record.add("answer", answer.value);
    const fs::path file = fixtures_dir() / (command + "." + label + ".json");
    std::ofstream out(file, std::ios::trunc);
    out << json::write_value(record) << "\n";
    // Also catches a file that could not be opened, as the writes then fail. A fatal assertion
    // leaves only this helper; the test goes on with the next command.
    ASSERT_TRUE(out.good()) << file;
    written_.push_back(file);
  }
  std::vector<fs::path> written_;
};

TEST_F(FrontendFixturesTest, WritesEveryReadingCommandsAnswer) {
  // Needed before the first dump, because opening a stream does not create folders.
  fs::create_directories(fixtures_dir());
  dump("get_login_state", "logged_out");
  dump("get_sync_status", "signed_out");
  dump("get_organizations", "signed_out");
  dump("get_transfer_activity", "signed_out");
  // The signed-out answers have to be written before this line. The macro stops the test if the
  // helper fails, since a fatal failure inside it would otherwise only end the helper.
  ASSERT_NO_FATAL_FAILURE(sync_once());

  // Ages are counted back from the fixture's clock and not the machine's, in the database's own
  // text format.
  auto db_now = [&](std::chrono::seconds age) {
    return time::format_db_timestamp(clock_.utc_now() - age);
  };
  // The six placeholders are filled in pairs, created_at and updated_at of each row: one, two and
  // three hours old.
  testing::sql(db(),
               "INSERT INTO transfer_history (direction, status, file_name, file_size, "
               "workspace_id, share_id, error_message, created_at, updated_at) VALUES "
               "('upload', 'completed', 'plan.pdf', 52311, 'w1', NULL, NULL, ?, ?), "
               "('download', 'failed', 'notes.txt', 120, NULL, 's1', 'Network error', ?, ?), "
               "('upload', 'in_progress', 'photo.jpg', 2048000, NULL, 's2', NULL, ?, ?)",
               {testing::text(db_now(1h)), testing::text(db_now(1h)), testing::text(db_now(2h)),
                testing::text(db_now(2h)), testing::text(db_now(3h)), testing::text(db_now(3h))});
  fake_.account().update([&](testing::AccountData& data) {
    for (const auto& [id, ws, share, name] :
         {std::tuple{"e1", "w1", "", "file_uploaded"}, std::tuple{"e2", "", "s1", "file_shared"},
          std::tuple{"e3", "", "", "member_joined"}}) {
      testing::FakeEvent e;
      e.id = id;
      e.name = name;
      e.created = db_now(2h);
      e.user_id = "u1";
      e.calling_user_name = "Ada";
      // Tests the first character, so an empty string leaves the field unset. The third event
      // therefore belongs to neither a workspace nor a share.
      if (*ws) e.workspace_id = ws;
      if (*share) e.share_id = share;
      data.events.push_back(e);
    }
  });
  // The figures fit together: 1250 against 1000 leaves -250, which is 125.0 percent.
  state::CreditUsage over{"o2", true, true, "free", 1250, 1000, -250, 125.0, "2026-01-31T23:59:59Z",
                          12};
  state_->set_org_credit_usage("o2", over);
  // Set before mount_filesystem is called below.
  system_->set_user_visible_url(platform::fileprovider::Behaviour{}, std::string("/cloud/Kestro"));

  dump("get_login_state", "logged_in");
  // Taken before the mount, and again after it under another label, to have both states on file.
  dump("get_mount_state", "unmounted");
  dump("mount_filesystem", "ok");
  dump("get_mount_state", "mounted");
  dump("get_mount_path_preference", "found");
  dump("select_mount_path", "refused");
  dump("get_log_level", "default");
  dump("set_log_level", "invalid", R"({"level":"LOUD"})");
  dump("get_log_directory", "ok");
  dump("get_home_url", "ok");
  dump("get_org_settings_url", "ok", R"({"domain":"acme"})");
  dump("get_current_version", "ok");
  dump("get_sync_status", "connected");
  dump("get_organizations", "synced");
  dump("get_over_limit_orgs", "one");
  dump("refresh_org_credits", "stored", R"({"orgId":"o1"})");
  dump("refresh_org_credits", "unknown", R"({"orgId":"nobody"})");
  dump("get_transfer_activity", "synced");
  dump("get_grouped_activity_events", "backfilled");
  dump("open_local_folder", "workspace",
       R"({"containerType":"workspace","containerId":"w1","parentId":"f2"})");
  dump("open_local_folder", "unknown_type",
       R"({"containerType":"note","containerId":"w1","parentId":"w1"})");
  dump("cancel_all_uploads", "none");
  // Sent without arguments on purpose, to record the text of an argument error.
  dump("complete_login", "missing_argument");
  dump("pause_sync", "ok");
  // Has to stand between pausing and resuming to show the paused status.
  dump("get_sync_status", "paused");
  dump("resume_sync", "ok");
  dump("trigger_sync", "already_running_or_started");
  // Checks only that the files are there; their content is not compared with anything here.
  for (const fs::path& file : written_) EXPECT_TRUE(fs::exists(file)) << file;
}

}  // namespace
}  // namespace kestro::commands
