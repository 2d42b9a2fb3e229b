// The real application under Xvfb against the fake service: it starts with its tray and
// window, a stored sign-in is restored and a small tree synced, a second launch hands its
// arguments to the first and ends with status 0, and SIGTERM ends it within a few seconds. The
// domain's extension runs as its child while it runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "authorization/store.h"
#include "authorization/stored_auth.h"
#include "lib/desktop_process.h"
#include "lib/x_keyboard.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/shell/store/key_value_store.h"
#include "support/fake_kestro/demo_account.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/event_routes.h"
#include "support/fake_kestro/routes/oauth_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/streamed_body.h"
#include "support/files/temp_dir.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"

namespace kestro::lib::testing {
namespace {

using namespace std::chrono_literals;
using kestro::testing::AccountData;

constexpr auto kStartLimit = 60s;  // the sanitizer build starts slowly under Xvfb
// An ending waits up to five seconds for background tasks and then for the extension child: on a
// loaded machine the whole can take longer than ten seconds without anything being wrong.
constexpr auto kExitLimit = 30s;
constexpr const char* kExtension = KESTRO_FILE_PROVIDER_EXECUTABLE;

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Whether a top-level window titled "Kestro" is mapped and viewable on the display.
// The xwininfo report of the viewable window titled "Kestro", if there is one (other windows
// of the toolkit may carry the same title unmapped).
std::optional<std::string> viewable_window_info() {
  const std::string tree = run_text("xwininfo -root -tree 2>/dev/null");
  for (std::size_t at = tree.find("\"Kestro\""); at != std::string::npos;
       at = tree.find("\"Kestro\"", at + 1)) {
    const auto line = tree.rfind('\n', at) + 1;
    const auto id = tree.find("0x", line);
    if (id == std::string::npos || id > at) continue;
    const std::string info =
        run_text("xwininfo -id " + tree.substr(id, tree.find(' ', id) - id) + " 2>/dev/null");
    if (info.find("IsViewable") != std::string::npos) return info;
  }
  return std::nullopt;
}

bool window_viewable() { return viewable_window_info().has_value(); }

// "x y width height" of the viewable window titled "Kestro".
std::optional<std::array<int, 4>> window_geometry() {
  const std::optional<std::string> info = viewable_window_info();
  if (!info) return std::nullopt;
  std::array<int, 4> out{};
  const char* labels[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
  for (int i = 0; i < 4; ++i) {
    const auto at = info->find(labels[i]);
    if (at == std::string::npos) return std::nullopt;
    out[static_cast<std::size_t>(i)] = std::atoi(info->c_str() + at + std::strlen(labels[i]));
  }
  return out;
}

// The tray as a tray host sees it: the indicator's menu exported on the session bus
// (com.canonical.dbusmenu), clicked by the label of its item. Answers whether the click was
// delivered.
constexpr std::string_view kTrayMenuPath = "/org/ayatana/NotificationItem/kestro_desktop/Menu";

std::optional<std::string> bus_name_of(pid_t pid) {
  const std::string names = run_text(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  for (std::size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 2)) {
    const std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
    const std::string owner = run_text(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
        name + " 2>/dev/null");
    if (owner.find("uint32 " + std::to_string(pid) + ",") == std::string::npos) continue;
    const std::string layout = run_text("gdbus call --session --dest " + name + " --object-path " +
                                        std::string(kTrayMenuPath) +
                                        " --method com.canonical.dbusmenu.GetLayout -- 0 -1 "
                                        "\"['label']\" 2>/dev/null");
    if (layout.find("'label'") != std::string::npos) return name;
  }
  return std::nullopt;
}

bool click_tray_item(pid_t pid, const std::string& label) {
  const std::optional<std::string> name = bus_name_of(pid);
  if (!name) return false;
  const std::string layout = run_text("gdbus call --session --dest " + *name + " --object-path " +
                                      std::string(kTrayMenuPath) +
                                      " --method com.canonical.dbusmenu.GetLayout -- 0 -1 "
                                      "\"['label']\"");
  // Items read "(<id>, {'label': <'<label>'>}, ...)".
  const auto at = layout.find("{'label': <'" + label + "'>}");
  if (at == std::string::npos) return false;
  const auto open = layout.rfind('(', at);
  const int id = std::atoi(layout.c_str() + open + 1);
  const std::string answer =
      run_text("gdbus call --session --dest " + *name + " --object-path " +
               std::string(kTrayMenuPath) + " --method com.canonical.dbusmenu.Event -- " +
               std::to_string(id) + " clicked '<int32 0>' 0 2>&1");
  return answer.find("Error") == std::string::npos;
}

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    kestro::testing::install_demo_account(fake_);
    std::filesystem::create_directories(home_ / "run");
    // The desktop's opener: records the address the browser would be sent to.
    home_.write_file("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n");
    std::filesystem::permissions(home_ / "bin/xdg-open", std::filesystem::perms::owner_all);
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  }

  std::vector<std::string> environment() const {
    std::map<std::string, std::string> variables =
        desktop_variables(home_.path(), fake_.base_url(), home_ / "fp");
    use_private_session_bus(variables);  // the tray's host
    return child_environment(variables);
  }

  std::unique_ptr<DesktopProcess> launch(std::vector<std::string> args = {}) {
    return std::make_unique<DesktopProcess>(KESTRO_DESKTOP_PROGRAM, args, environment());
  }

  // A sign-in with the token the fake service accepts, in the application's store.
  void store_sign_in() {
    fake_.account().update([](AccountData& data) { data.access_token = "demo-access"; });
    shell::StoreRegistry stores(home_ / "Library/Application Support/kestro.desktop");
    keychain::MemoryKeychain keychain;
    const authorization::StoredAuth auth{"demo-access", time::utc_now() + std::chrono::hours(1),
                                         "user-1", "ada@example.com", "demo-refresh"};
    ASSERT_TRUE(authorization::save_auth_to_file_store({stores, keychain}, auth));
  }

  kestro::testing::TempDir home_;
  kestro::testing::FakeKestro fake_;
};

TEST_F(DesktopTest, StartsWithTrayAndWindowAndEndsOnSigterm) {
  auto app = launch();
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(app->wait_for_line("No stored auth found", kStartLimit)) << app->output();
  EXPECT_TRUE(app->has_line("Logging initialized, logs stored in: " +
                            (home_ / "Library/Logs/kestro.desktop").string()));
  // The tray's indicator was made (without a tray host it reports that none is connected).
  EXPECT_TRUE(app->wait_for_line("Tray host connection changed", 10s)) << app->output();
  EXPECT_TRUE(eventually(window_viewable, 20s)) << run_text("xwininfo -root -tree");

  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_for_exit(kExitLimit), 0) << app->output();
  EXPECT_TRUE(app->has_line("Termination signal received, shutting down"));
}

TEST_F(DesktopTest, RestoresAStoredSignInAndSyncsTheTreeWithoutTheWindow) {
  ASSERT_NO_FATAL_FAILURE(store_sign_in());
  auto app = launch();
  ASSERT_TRUE(app->wait_for_line("Restored auth session", kStartLimit)) << app->output();
  ASSERT_TRUE(app->wait_for_line("Sync cycle completed", 60s)) << app->output();
  EXPECT_FALSE(window_viewable());

  kestro::testing::UserDatabase db;
  ASSERT_NO_FATAL_FAILURE(db.open(home_ / "Library/Group Containers/K4T7R2M9QZ.kestro.desktop" /
                                  "user-1" / "sync_v1.db"));
  EXPECT_EQ(kestro::testing::value(db.connection(), "SELECT COUNT(*) FROM workspaces"), "4");
  EXPECT_EQ(kestro::testing::value(db.connection(), "SELECT COUNT(*) FROM workspace_folders"),
            std::to_string(4 * (8 + 8 * 6)));
  EXPECT_EQ(kestro::testing::value(db.connection(), "SELECT COUNT(*) FROM workspace_files"),
            std::to_string(4 * 8 * 6 * 15));

  // The domain's extension runs as the application's child, started again when it dies; the
  // mounted folder is the file manager's one entry for it, so no bookmark is written.
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] { return (first = child_running(app->pid(), kExtension)) != 0; }, 20s))
      << app->output();
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/gtk-3.0/bookmarks"));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  EXPECT_TRUE(eventually(
      [&] {
        second = child_running(app->pid(), kExtension);
        return second != 0 && second != first;
      },
      30s))
      << app->output();
  EXPECT_TRUE(app->has_line("File Provider extension ended; starting it again"));

  ASSERT_EQ(::kill(app->pid(), SIGINT), 0);
  EXPECT_EQ(app->wait_for_exit(kExitLimit), 0) << app->output();
  // It ended with the application.
  EXPECT_TRUE(ended(first));
  EXPECT_TRUE(second == 0 || ended(second));
}

// A service that floods one folder's listing (100 MB, chunked, for ever): that folder fails
// alone and the first sync ends with the rest of the tree.
TEST_F(DesktopTest, AFloodedListingFailsAloneAndTheFirstSyncEnds) {
  ASSERT_NO_FATAL_FAILURE(store_sign_in());
  kestro::testing::FakeResponse flood = kestro::testing::FakeResponse::json("");
  flood.content_type = "application/octet-stream";
  flood.streamed = kestro::testing::padded(R"({"result":true,)", 100'000'000, R"("nodes":[]})",
                                           /*announced=*/false);
  fake_.script("GET", "/v1.0/workspace/ws-lab/storage/ws-lab-f3-2/list",
               kestro::testing::ScriptedAnswer::answer(flood).forever());
  auto app = launch();
  ASSERT_TRUE(app->wait_for_line("Sync cycle completed", 120s)) << app->output();
  EXPECT_TRUE(app->has_line_with({"Failed to fetch folder", "ws-lab-f3-2",
                                  "the answer is larger than the 33554432 bytes allowed"}))
      << app->output();

  kestro::testing::UserDatabase db;
  ASSERT_NO_FATAL_FAILURE(db.open(home_ / "Library/Group Containers/K4T7R2M9QZ.kestro.desktop" /
                                  "user-1" / "sync_v1.db"));
  // Every other workspace is whole.
  EXPECT_EQ(kestro::testing::value(db.connection(),
                                   "SELECT COUNT(*) FROM workspace_files WHERE workspace_id != "
                                   "'ws-lab'"),
            std::to_string(3 * 8 * 6 * 15));

  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_for_exit(kExitLimit), 0) << app->output();
}

// A service that answers every activity poll of a workspace at once with the same marker: its
// first answer brings a marker the sync has not seen (one targeted sync); every later one
// repeats it, starts no sync and is waited out for the poll's minute.
TEST_F(DesktopTest, ARestlessActivityPollDrivesNoStreamOfSyncs) {
  ASSERT_NO_FATAL_FAILURE(store_sign_in());
  fake_.script("GET", "/v1.0/activity/poll/ws-design/",
               kestro::testing::restless_activity("design-marker"));
  auto app = launch();
  ASSERT_TRUE(app->wait_for_line("Sync cycle completed", 120s)) << app->output();

  const auto polls = [&] {
    std::size_t n = 0;
    for (const auto& request : fake_.requests()) {
      n += request.path == "/v1.0/activity/poll/ws-design/" ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return polls() >= 2; }, 60s)) << app->output();
  std::this_thread::sleep_for(15s);  // what a spinning poll would fill with polls and syncs
  // Each start of the poll tasks (every full cycle) sends the cycle's own marker once, which
  // the first answer replaces: one targeted sync and two polls for each start, no more.
  const std::size_t starts = app->count_lines("Starting long-poll tasks");
  EXPECT_GE(starts, 1u);
  EXPECT_LE(app->count_lines("Storage activity detected, triggering targeted sync"), starts)
      << app->output();
  EXPECT_LE(polls(), 2 * starts + 1) << app->output();

  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_for_exit(kExitLimit), 0) << app->output();
}

TEST_F(DesktopTest, ADomainRegisteredBeforeGetsNoExtensionWhileNobodyIsSignedIn) {
  // An earlier run registered the domain and ended without a sign-in being left.
  home_.write_file("Library/Application Support/FileProvider/kestro.sync.domain", "Kestro\n");
  auto app = launch();
  ASSERT_TRUE(app->wait_for_line("No stored auth found", kStartLimit)) << app->output();
  EXPECT_TRUE(app->wait_for_line("Tray host connection changed", 10s)) << app->output();
  EXPECT_TRUE(eventually(window_viewable, 20s));
  // The start is over (window and tray shown): no extension, nothing mounted.
  EXPECT_EQ(child_running(app->pid(), kExtension), 0) << app->output();
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string table((std::istreambuf_iterator<char>(mounts)), {});
  EXPECT_EQ(table.find((home_ / "Library/CloudStorage/Kestro").string()), std::string::npos);
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_for_exit(kExitLimit), 0) << app->output();
}

TEST_F(DesktopTest, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  auto first = launch();
  ASSERT_TRUE(first->wait_for_line("No stored auth found", kStartLimit)) << first->output();

  // Without a callback the first instance brings its window forward.
  auto plain = launch();
  EXPECT_EQ(plain->wait_for_exit(kStartLimit), 0);
  EXPECT_TRUE(first->wait_for_line("New app instance opened with deep link event", 10s));

  // A callback reaches the first instance's sign-in; nobody started one here, so it reports it.
  auto callback = launch({"kestro://callback?code=c0de&state=s7"});
  EXPECT_EQ(callback->wait_for_exit(kStartLimit), 0);
  EXPECT_TRUE(first->wait_for_line("Handling OAuth callback from deep link", 10s))
      << first->output();
  EXPECT_TRUE(first->wait_for_line("No pending PKCE session found", 10s)) << first->output();
  EXPECT_FALSE(first->has_line("c0de"));

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->wait_for_exit(kExitLimit), 0) << first->output();
}

// A launch that cannot hand its arguments over ends with an error instead of running a second
// instance on the same folders; a local client that trickles into the socket holds nobody else.
TEST_F(DesktopTest, ASecondLaunchThatCannotHandOverEndsWithAnErrorAndADripHoldsNoLaunch) {
  auto first = launch();
  ASSERT_TRUE(first->wait_for_line("No stored auth found", kStartLimit)) << first->output();

  std::vector<std::string> long_arguments;
  for (int i = 0; i < 3; ++i) long_arguments.push_back(std::string(100 * 1024, 'k'));
  auto too_long = launch(long_arguments);
  EXPECT_EQ(too_long->wait_for_exit(kStartLimit), 1);
  EXPECT_FALSE(too_long->has_line("No stored auth found")) << too_long->output();

  // A client of the same user that sends a byte every half second and never ends.
  const int dripper = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (home_ / "run/kestro-desktop/instance.sock").string();
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  ASSERT_EQ(::connect(dripper, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    (void)::send(dripper, "{", 1, MSG_NOSIGNAL);
    while (dripping.load()) {
      (void)::send(dripper, " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(500ms);
    }
  });
  auto plain = launch();
  EXPECT_EQ(plain->wait_for_exit(kStartLimit), 0);
  EXPECT_TRUE(first->wait_for_line("New app instance opened with deep link event", 10s))
      << first->output();
  EXPECT_TRUE(first->wait_for_line("Second launch refused", 10s)) << first->output();
  dripping.store(false);
  drip.join();
  ::close(dripper);

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->wait_for_exit(kExitLimit), 0) << first->output();
}

// The environment of a program the desktop starts without a desktop environment: no desktop
// variables (xdg-open then works in its generic mode) and no browser to fall back on.
std::vector<std::string> without_desktop(std::vector<std::string> environment) {
  std::erase_if(environment, [](const std::string& entry) {
    for (const char* name : {"XDG_CURRENT_DESKTOP=", "XDG_SESSION_DESKTOP=", "DESKTOP_SESSION=",
                             "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=",
                             "MATE_DESKTOP_SESSION_ID=", "LXQT_SESSION_CONFIG=", "BROWSER="}) {
      if (entry.starts_with(name)) return true;
    }
    return false;
  });
  environment.push_back("BROWSER=false");
  return environment;
}

TEST_F(DesktopTest, TheDesktopsLinkHandlersDeliverACallbackToTheRunningInstance) {
  // The user's own defaults and groups, which the registration keeps.
  const std::string before =
      "[Default Applications]\ntext/plain=editor.desktop;\n\n[Added Associations]\n"
      "image/png=viewer.desktop;\n";
  home_.write_file(".config/mimeapps.list", before);
  auto first = launch();
  ASSERT_TRUE(first->wait_for_line("No stored auth found", kStartLimit)) << first->output();

  const std::string entry =
      home_.read_file(".local/share/applications/kestro-desktop-url-handler.desktop");
  EXPECT_NE(entry.find(std::string("Exec=") + KESTRO_DESKTOP_PROGRAM + " %u\n"), std::string::npos)
      << entry;
  EXPECT_EQ(home_.read_file(".config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"
            "text/plain=editor.desktop;\n\n[Added Associations]\n"
            "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"
            "image/png=viewer.desktop;\n");
  EXPECT_NE(home_.read_file(".local/share/applications/mimeinfo.cache")
                .find("x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;"),
            std::string::npos);

  const std::string handled = "Handling OAuth callback from deep link";
  struct Tool {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Tool> tools = {
      {"xdg-open", {"/usr/bin/xdg-open", "kestro://callback?code=c0de1&state=s1"}},
      {"gio open", {"/usr/bin/gio", "open", "kestro://callback?code=c0de2&state=s2"}},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    const std::size_t seen = first->count_lines(handled);
    DesktopProcess opener(tool.argv.front(), {tool.argv.begin() + 1, tool.argv.end()},
                          without_desktop(environment()));
    EXPECT_EQ(opener.wait_for_exit(kStartLimit), 0) << opener.output();
    EXPECT_TRUE(eventually([&] { return first->count_lines(handled) > seen; }, kStartLimit))
        << first->output();
  }
  EXPECT_FALSE(first->has_line("c0de"));

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->wait_for_exit(kExitLimit), 0) << first->output();
}

// The demo runs with a HOME of its own, but the browser and the desktop portal of the user's
// session look for the kestro: handler in the user's own applications folder. The demo's
// handler there starts the demo's program with the demo's variables: a link the user's desktop
// opens (as the portal does, by the default handler of the user's folders) reaches the running
// demo, and the user's own handler and defaults are back once the demo ends.
TEST_F(DesktopTest, TheDemosHandlerInTheUsersOwnFolderBringsTheLinkToTheDemo) {
  kestro::testing::TempDir user;
  const std::string own_entry =
      "[Desktop Entry]\nType=Application\nName=Kestro\nExec=/home/u/kestro/kestro-desktop %u\n"
      "MimeType=x-scheme-handler/kestro;\n";
  const std::string own_defaults = "[Default Applications]\ntext/plain=editor.desktop;\n";
  user.write_file(".local/share/applications/kestro-desktop-url-handler.desktop", own_entry);
  user.write_file(".config/mimeapps.list", own_defaults);
  // The user's session: the user's HOME and runtime folder, none of the demo's variables.
  std::map<std::string, std::string> session{{"HOME", user.path().string()},
                                             {"XDG_RUNTIME_DIR", (user / "run").string()}};
  std::vector<std::string> user_environment;
  for (const std::string& entry : without_desktop(child_environment(session))) {
    const bool demo_only = entry.starts_with("XDG_DATA_HOME=") ||
                           entry.starts_with("XDG_CONFIG_HOME=") ||
                           entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("KESTRO_");
    if (!demo_only) user_environment.push_back(entry);
  }
  std::filesystem::create_directories(user / "run");
  std::filesystem::permissions(user / "run", std::filesystem::perms::owner_all);

  auto demo = launch();
  ASSERT_TRUE(demo->wait_for_line("No stored auth found", kStartLimit)) << demo->output();

  // What ./dev demo does: the handler with the demo's program and variables.
  std::vector<std::string> install{"install", (home_ / "link-handler").string(),
                                   KESTRO_DESKTOP_PROGRAM};
  for (const auto& [key, value] : desktop_variables(home_.path(), fake_.base_url(), home_ / "fp")) {
    install.push_back(key + "=" + value);
  }
  DesktopProcess installing(KESTRO_DEMO_LINK_HANDLER, install, user_environment);
  ASSERT_EQ(installing.wait_for_exit(kStartLimit), 0) << installing.output();
  const std::string entry =
      user.read_file(".local/share/applications/kestro-desktop-url-handler.desktop");
  EXPECT_NE(entry.find("Exec=env "), std::string::npos) << entry;
  EXPECT_NE(entry.find("HOME=" + home_.path().string() + " "), std::string::npos) << entry;
  EXPECT_NE(entry.find(std::string(" ") + KESTRO_DESKTOP_PROGRAM + " %u\n"), std::string::npos)
      << entry;
  EXPECT_EQ(user.read_file(".config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n"
            "text/plain=editor.desktop;\n\n[Added Associations]\n"
            "x-scheme-handler/kestro=kestro-desktop-url-handler.desktop;\n");

  // The portal opens the link with the user's default handler, as gio does.
  const std::string handled = "Handling OAuth callback from deep link";
  DesktopProcess opener("/usr/bin/gio", {"open", "kestro://callback?code=c0de3&state=s3"},
                        user_environment);
  EXPECT_EQ(opener.wait_for_exit(kStartLimit), 0) << opener.output();
  EXPECT_TRUE(demo->wait_for_line(handled, kStartLimit)) << demo->output();
  EXPECT_TRUE(demo->wait_for_line("No pending PKCE session found", 10s)) << demo->output();
  EXPECT_FALSE(std::filesystem::exists(user / "Library")) << "a program started in the user's home";

  ASSERT_EQ(::kill(demo->pid(), SIGTERM), 0);
  EXPECT_EQ(demo->wait_for_exit(kExitLimit), 0) << demo->output();
  DesktopProcess restoring(KESTRO_DEMO_LINK_HANDLER, {"restore", (home_ / "link-handler").string()},
                           user_environment);
  ASSERT_EQ(restoring.wait_for_exit(kStartLimit), 0) << restoring.output();
  EXPECT_EQ(user.read_file(".local/share/applications/kestro-desktop-url-handler.desktop"),
            own_entry);
  EXPECT_EQ(user.read_file(".config/mimeapps.list"), own_defaults);
}

TEST_F(DesktopTest, ASecondLaunchWithTheCallbackCompletesTheSignInOfTheFirst) {
  auto first = launch();
  ASSERT_TRUE(first->wait_for_line("No stored auth found", kStartLimit)) << first->output();
  ASSERT_TRUE(eventually(window_viewable, 20s));

  // The user presses the sign-in screen's button: the browser would open on the service.
  auto requested = [&] {
    bool any = false;
    fake_.account().read([&](const AccountData& data) { any = !data.auth_requests.empty(); });
    return any;
  };
  ASSERT_TRUE(eventually(
      [&] {
        // The page may still be loading: press again until the sign-in started.
        return requested() ||
               (press_tab_then_return_over(window_geometry()) && eventually(requested, 2s));
      },
      40s))
      << first->output();

  // The browser was sent to the service's sign-in page (a press that met the product mark
  // first sent it to the web application: the fake service too).
  const auto sent_to_sign_in = [&] {
    return std::filesystem::exists(home_ / "opened.txt") &&
           home_.read_file("opened.txt").find(fake_.base_url() + "connect?auth_request_id=") !=
               std::string::npos;
  };
  ASSERT_TRUE(eventually(sent_to_sign_in, 10s))
      << (std::filesystem::exists(home_ / "opened.txt") ? home_.read_file("opened.txt") : "")
      << first->output();

  // The browser opens the service's sign-in page, which approves and offers the way back.
  const std::string opened = home_.read_file("opened.txt");
  const auto at = opened.find(fake_.base_url() + "connect?");
  ASSERT_NE(at, std::string::npos);
  const std::string address = opened.substr(at, opened.find('\n', at) - at);
  httplib::Client browser("127.0.0.1", fake_.port());
  const auto answer = browser.Get(address.substr(fake_.base_url().size() - 1));
  ASSERT_TRUE(answer) << address;
  const std::string page = answer->body;
  const auto pre = page.find("<pre>");
  ASSERT_NE(pre, std::string::npos) << page;
  std::string callback = page.substr(pre + 5, page.find("</pre>") - pre - 5);
  for (auto amp = callback.find("&amp;"); amp != std::string::npos; amp = callback.find("&amp;")) {
    callback.replace(amp, 5, "&");
  }
  ASSERT_TRUE(callback.starts_with("kestro://callback?code=")) << callback;
  const std::string code = callback.substr(23, callback.find('&') - 23);
  auto second = launch({callback});
  EXPECT_EQ(second->wait_for_exit(kStartLimit), 0);

  EXPECT_TRUE(first->wait_for_line("OAuth callback handled successfully", 30s)) << first->output();
  EXPECT_TRUE(first->wait_for_line("Sync cycle completed", 60s)) << first->output();
  EXPECT_FALSE(first->has_line(code));

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->wait_for_exit(kExitLimit), 0) << first->output();
}

TEST_F(DesktopTest, TheTrayMenuShowsTheWindowAndQuits) {
  ASSERT_NO_FATAL_FAILURE(store_sign_in());  // signed in: the window starts hidden
  auto app = launch();
  ASSERT_TRUE(app->wait_for_line("Restored auth session", kStartLimit)) << app->output();
  ASSERT_TRUE(app->wait_for_line("Tray host connection changed", 10s)) << app->output();
  EXPECT_FALSE(window_viewable());

  ASSERT_TRUE(eventually([&] { return click_tray_item(app->pid(), "Show"); }, 20s))
      << "no tray menu on the session bus";
  EXPECT_TRUE(app->wait_for_line("Tray menu: Show clicked", 10s)) << app->output();
  EXPECT_TRUE(eventually(window_viewable, 20s));

  ASSERT_TRUE(click_tray_item(app->pid(), "Quit"));
  EXPECT_EQ(app->wait_for_exit(kExitLimit), 0) << app->output();
  EXPECT_TRUE(app->has_line("Tray menu: Quit clicked, shutting down"));
}

}  // namespace
}  // namespace kestro::lib::testing
