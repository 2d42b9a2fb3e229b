// The start-up sequence on the headless runtime against the fake service: without a sign-in,
// with a stored one (the session restored and a sync cycle writing rows), with an expired one;
// the order of the steps through the recorded calls and log lines; the saved log level, launch
// at login on the first run, the tray, the window's close and the end of the application.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/startup_fixture.h"
#include "logging/log_level.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "timers/timers.h"

namespace kestro::lib::testing {
namespace {

using log::Level;
using namespace std::chrono_literals;

constexpr std::string_view kLifecycle = "kestro_desktop_lib::commands::lifecycle";

std::vector<std::string> menu_of(const shell::TrayConfig& tray) {
  std::vector<std::string> out;
  for (const auto& entry : tray.menu)
    out.push_back(entry.separator ? "-" : entry.id + ":" + entry.text);
  return out;
}

class StartupTest : public StartupFixture {};

TEST_F(StartupTest, WithoutASignInTheWindowAsksForOne) {
  ASSERT_NO_FATAL_FAILURE(start());

  const std::filesystem::path logs = home_ / "Library/Logs/kestro.desktop";
  EXPECT_TRUE(log_.contains(Level::Info, kLibTarget,
                            "Logging initialized, logs stored in: " + logs.string()));
  EXPECT_TRUE(log_.contains(Level::Debug, kLifecycle, "No stored auth found"));
  EXPECT_EQ(runtime_->window_actions(), (std::vector<std::string>{"show:main", "focus:main"}));
  EXPECT_EQ(app_->plugin_names(),
            (std::vector<std::string>{"autostart", "os", "deep-link", "http", "store", "dialog",
                                      "notification", "single-instance", "opener"}));
  // The page's HTTP bridge reaches only the service's and the update host's HTTPS addresses.
  const shell::IpcAnswer refused =
      runtime_->invoke_and_wait("plugin:http|fetch", R"({"url":"http://127.0.0.1:9/"})");
  ASSERT_TRUE(refused.answered);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("url not allowed on the configured scope: http://127.0.0.1:9/"),
            std::string::npos)
      << refused.json;

  const auto tray = runtime_->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(menu_of(*tray), (std::vector<std::string>{"show:Show", "-", "quit:Quit"}));
  EXPECT_FALSE(tray->show_menu_on_left_click);
  EXPECT_FALSE(tray->icon.png.empty());

  const state::AppState& state = handle().state();
  EXPECT_TRUE(state.is_timer_running(timers::credit_usage_timer_id()));
  EXPECT_TRUE(state.is_timer_running(state::TimerId::update_check()));
  EXPECT_FALSE(state.is_timer_running(state::TimerId::sync_timer()));
  EXPECT_FALSE(state.get_current_auth());
  EXPECT_TRUE(system_->calls().empty());
  EXPECT_FALSE(log_.contains(Level::Info, kLibTarget,
                             "Starting macOS MutationProcessor and UploadProcessor"));

  // The file log got the start-up's lines.
  logger_->flush();
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    found = found || entry.path().filename().string().starts_with("kestro.");
  }
  EXPECT_TRUE(found);
  EXPECT_GT(stdout_->size(), 0u);
}

TEST_F(StartupTest, AStoredSignInIsRestoredAndSyncedWithoutTheWindow) {
  fake_.account().update([](AccountData& data) {
    FakeOrg org;
    org.id = "o1";
    org.domain = "acme";
    org.name = "Acme";
    data.orgs.push_back(org);
    FakeWorkspace workspace;
    workspace.id = "w1";
    workspace.folder_name = "w1";
    workspace.name = "Workspace";
    workspace.user_status = "joined";
    workspace.org_domain = "acme";
    data.workspaces.push_back(workspace);
  });
  add_fake_node(fake_.account(), "w1", "d1", "", "Docs", true);
  add_fake_node(fake_.account(), "w1", "f1", "d1", "report.txt", false);
  ASSERT_NO_FATAL_FAILURE(store_sign_in(1h));
  std::filesystem::create_directories(container());
  std::ofstream(container() / "initial_sync_complete") << "";
  // The domain is registered at the current version, so registering does not remove it first.
  std::ofstream(container() / "domain_registration_version") << "9";

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(log_.wait_for(Level::Info, "kestro_desktop_lib::sync", "Sync cycle completed"))
      << log_.dump();

  EXPECT_TRUE(runtime_->window_actions().empty());
  const state::AppState& state = handle().state();
  ASSERT_TRUE(state.get_current_auth());
  EXPECT_EQ(state.get_current_auth()->user_id, "u1");
  for (const state::TimerId& id :
       {state::TimerId::sync_timer(), state::TimerId::heartbeat_timer(),
        timers::token_refresh_timer_id(), timers::credit_usage_timer_id(),
        state::TimerId::update_check()}) {
    EXPECT_TRUE(state.is_timer_running(id)) << id.debug_text();
  }
  EXPECT_EQ(system_->arguments_of("add").size(), 1u);

  // The order of the steps.
  const int logging = position_of("Logging initialized, logs stored in: " +
                                  (home_ / "Library/Logs/kestro.desktop").string());
  const int restored = position_of("Restored auth session");
  const int processors = position_of("Starting macOS MutationProcessor and UploadProcessor");
  EXPECT_GE(logging, 0);
  EXPECT_LT(logging, restored);
  EXPECT_LT(restored, processors);

  // The cycle wrote the tree into the user's database.
  UserDatabase db;
  ASSERT_NO_FATAL_FAILURE(db.open(container() / "u1" / "sync_v1.db"));
  EXPECT_EQ(column(db.connection(), "SELECT name FROM workspace_folders"),
            std::vector<std::string>{"Docs"});
  EXPECT_EQ(column(db.connection(), "SELECT name FROM workspace_files"),
            std::vector<std::string>{"report.txt"});
  EXPECT_EQ(column(db.connection(), "SELECT workspace_id FROM workspaces"),
            std::vector<std::string>{"w1"});
  // The marker was removed at restore and written again by the full cycle.
  EXPECT_TRUE(
      log_.wait_for(Level::Info, "kestro_desktop_lib::sync", "Wrote initial_sync_complete flag"));
  EXPECT_TRUE(std::filesystem::exists(container() / "initial_sync_complete"));
}

TEST_F(StartupTest, ASignInExpiringWithinFiveMinutesIsClearedAndTheWindowShown) {
  ASSERT_NO_FATAL_FAILURE(store_sign_in(299s));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(log_.contains(Level::Warn, kLifecycle, "Stored auth has expired, clearing"));
  EXPECT_FALSE(handle().state().get_current_auth());
  EXPECT_EQ(runtime_->window_actions(), (std::vector<std::string>{"show:main", "focus:main"}));
  auto store = stores_->open("auth.json");
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->get("auth"));
  EXPECT_FALSE(handle().state().is_timer_running(state::TimerId::sync_timer()));
}

// The service refused the refresh token ("auth-expired" from the refresh coordinator): the
// sign-in is cleared as an expired one at start, the session ended as by logout, the page told
// once more and the window shown.
TEST_F(StartupTest, ASignInTheServiceRefusesIsEndedAndTheWindowAsksForANewOne) {
  ASSERT_NO_FATAL_FAILURE(store_sign_in(1h));
  ASSERT_NO_FATAL_FAILURE(start());
  const state::AppState& state = handle().state();
  ASSERT_TRUE(state.get_current_auth());
  ASSERT_TRUE(runtime_->window_actions().empty());

  // Whether someone was signed in at each "auth-expired" (the first one's ending may already be
  // under way): the application's own comes only once the session has ended, so a page that
  // asks for the state then learns it is over.
  std::mutex heard_mutex;
  std::vector<bool> signed_in_when_heard;
  const shell::App::ListenerId heard = app_->listen("auth-expired", [&](const std::string&) {
    std::lock_guard lock(heard_mutex);
    signed_in_when_heard.push_back(state.get_current_auth().has_value());
  });
  ASSERT_TRUE(handle().emit_event("auth-expired"));
  // Two endings: the refusal's, and the one the application's own announcement starts, which
  // finds nobody signed in and only brings the window forward again.
  const std::vector<std::string> shown_twice{"show:main", "focus:main", "show:main", "focus:main"};
  auto store = stores_->open("auth.json");
  ASSERT_TRUE(store);
  // The state asserted below, waited for as a whole: the window asked twice, the announcement
  // made twice, nobody signed in and no sign-in stored (a sync request refused after the
  // revocation may refresh the token while the logout runs; it must not store it again).
  const auto announced = [&] {
    std::size_t count = 0;
    for (const auto& event : runtime_->page_events()) count += event.name == "auth-expired";
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(runtime_->window_actions().size() >= shown_twice.size() && announced() >= 2 &&
           !state.get_current_auth() && !(*store)->get("auth")) &&
         std::chrono::steady_clock::now() < deadline) {
    runtime_->drain();
    std::this_thread::sleep_for(10ms);  // polling interval of a bounded wait
  }

  EXPECT_EQ(runtime_->window_actions(), shown_twice);
  EXPECT_FALSE(state.get_current_auth());
  EXPECT_FALSE((*store)->get("auth"));
  EXPECT_EQ(log_.count(Level::Info, "kestro_desktop_lib::state::logout", "Handling logout"), 1u);
  EXPECT_FALSE(state.is_timer_running(state::TimerId::sync_timer()));
  EXPECT_FALSE(state.is_timer_running(timers::token_refresh_timer_id()));
  EXPECT_EQ(announced(), 2u);  // the coordinator's, then the application's once it had ended
  app_->unlisten(heard);
  std::lock_guard lock(heard_mutex);
  ASSERT_EQ(signed_in_when_heard.size(), 2u);
  EXPECT_FALSE(signed_in_when_heard.back());
}

TEST_F(StartupTest, TheSavedLogLevelIsAppliedAtStart) {
  struct Case {
    const char* level;
    bool applied;
  };
  for (const Case c : {Case{"debug", true}, Case{"loud", false}}) {
    SCOPED_TRACE(c.level);
    {
      auto store = stores_->open("settings.json");
      ASSERT_TRUE(store);
      json::Value preference = json::Value::object();
      preference.add("level", std::string(c.level));
      (*store)->set("log_level", preference);
    }
    StartupFixture::finish();
    app_.reset();
    finished_ = false;
    logger_.reset();
    log_.clear();
    runtime_ = std::make_shared<shell::MockRuntime>();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(log_.contains(Level::Info, kLibTarget, "Applied saved log level preference"),
              c.applied)
        << log_.dump();
    EXPECT_EQ(log_.contains(Level::Warn, kLibTarget, "Failed to apply saved log level"),
              !c.applied);
    EXPECT_EQ(logger_->handle()->current().to_string(),
              c.applied ? "kestro_desktop=debug" : "kestro_desktop=info");
  }
}

TEST_F(StartupTest, LaunchAtLoginIsEnabledOncePerSettingsFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(autostart_enabled_, 1);
  EXPECT_TRUE(log_.contains(Level::Info, kLibTarget, "Autostart enabled on first run"));
  EXPECT_EQ(home_.dir().read_file("data/settings.json"), R"({"autostart_initialized":true})");

  // A later start with the flag saved (whatever its value) leaves launch at login alone.
  home_.dir().write_file("data/settings.json", R"({"autostart_initialized":false})");
  StartupFixture::finish();
  app_.reset();
  finished_ = false;
  logger_.reset();
  stores_ = std::make_shared<shell::StoreRegistry>(home_ / "data");
  env_->stores = stores_;
  runtime_ = std::make_shared<shell::MockRuntime>();
  // The entry an earlier build made is kept pointing at the program that runs now.
  home_.dir().write_file(
      ".config/autostart/kestro-desktop.desktop",
      "[Desktop Entry]\nType=Application\nName=Kestro\nExec=/old/kestro-desktop\n");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(autostart_enabled_, 1);
  EXPECT_NE(home_.dir()
                .read_file(".config/autostart/kestro-desktop.desktop")
                .find("Exec=" + (bundle_ / "Contents/MacOS/kestro-desktop").string() + "\n"),
            std::string::npos);
  EXPECT_TRUE(log_.contains(Level::Info, kLibTarget, "Autostart entry updated to this program"));
}

TEST_F(StartupTest, AFailedLaunchAtLoginIsStillMarkedDone) {
  env_->enable_autostart = []() -> Status { return fail("no autostart folder"); };
  ASSERT_NO_FATAL_FAILURE(start());
  auto failed = log_.find(Level::Warn, kLibTarget, "Failed to enable autostart on first run");
  ASSERT_TRUE(failed);
  EXPECT_EQ(LogCapture::field(*failed, "error"), "no autostart folder");
  EXPECT_EQ(home_.dir().read_file("data/settings.json"), R"({"autostart_initialized":true})");
}

TEST_F(StartupTest, WithoutALogFolderTheApplicationStillStarts) {
  home_.dir().write_file("Library/Logs", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Failed to initialize logging: Failed to create log directory: " +
                         (home_ / "Library/Logs/kestro.desktop").string() + "\n");
  EXPECT_FALSE(logging::apply_log_level(handle().state().log_level_handle(), "debug"));
  EXPECT_EQ(runtime_->window_actions(), (std::vector<std::string>{"show:main", "focus:main"}));
}

TEST_F(StartupTest, TheTrayBringsTheWindowBackAndClosingOnlyHidesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::string> shown{"show:main", "focus:main"};
  EXPECT_TRUE(runtime_->simulate_close_request_now("main"));
  ASSERT_TRUE(runtime_->window("main"));
  EXPECT_FALSE(runtime_->window("main")->visible);

  struct Case {
    const char* name;
    shell::TrayIconEvent event;
    bool shows;
  };
  using Kind = shell::TrayIconEvent::Kind;
  const Case cases[] = {
      {"left release", {Kind::kClick, shell::MouseButton::kLeft, shell::ButtonState::kUp}, true},
      {"left press", {Kind::kClick, shell::MouseButton::kLeft, shell::ButtonState::kDown}, false},
      {"right release", {Kind::kClick, shell::MouseButton::kRight, shell::ButtonState::kUp}, false},
      {"double click",
       {Kind::kDoubleClick, shell::MouseButton::kLeft, shell::ButtonState::kUp},
       false},
      {"enter", {Kind::kEnter, shell::MouseButton::kLeft, shell::ButtonState::kUp}, false},
  };
  for (const Case& c : cases) {
    const std::size_t before = runtime_->window_actions().size();
    runtime_->simulate_tray_icon_event(c.event);
    runtime_->drain();
    EXPECT_EQ(runtime_->window_actions().size() - before, c.shows ? 2u : 0u) << c.name;
  }
  EXPECT_TRUE(log_.contains(Level::Debug, kLibTarget, "Tray icon: Left click"));

  const std::size_t before = runtime_->window_actions().size();
  runtime_->simulate_menu_event("show");
  runtime_->simulate_menu_event("about");
  runtime_->drain();
  EXPECT_EQ(runtime_->window_actions().size() - before, 2u);
  EXPECT_TRUE(runtime_->window("main")->visible);
  EXPECT_TRUE(log_.contains(Level::Debug, kLibTarget, "Tray menu: Show clicked"));
  auto unhandled = log_.find(Level::Debug, kLibTarget, "Unhandled tray menu item");
  ASSERT_TRUE(unhandled);
  EXPECT_EQ(LogCapture::field(*unhandled, "menu_id"), "about");
  EXPECT_FALSE(runtime_->exit_code());
}

TEST_F(StartupTest, QuitCancelsEveryTimerAndEndsWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(store_sign_in(1h));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(handle().state().is_timer_running(state::TimerId::sync_timer()));
  runtime_->simulate_menu_event("quit");
  runtime_->drain();
  EXPECT_TRUE(log_.contains(Level::Info, kLibTarget, "Tray menu: Quit clicked, shutting down"));
  EXPECT_EQ(runtime_->exit_code(), 0);
  EXPECT_TRUE(handle().shutdown_token().is_cancelled());
  for (const state::TimerId& id :
       {state::TimerId::sync_timer(), state::TimerId::heartbeat_timer(),
        timers::token_refresh_timer_id(), timers::credit_usage_timer_id(),
        state::TimerId::update_check()}) {
    EXPECT_FALSE(handle().state().is_timer_running(id)) << id.debug_text();
  }
  EXPECT_TRUE(handle().tasks().wait_until_idle(20s))
      << ::testing::PrintToString(handle().tasks().running_names());
}

}  // namespace
}  // namespace kestro::lib::testing
