// The whole system as its user meets it, under Xvfb against the fake service with its sample
// account: the real `kestro-desktop` started by WebKitWebDriver and driven through its window,
// the File Provider extension host (with the UI extension beside it in the bundle) driven
// through its command-line client `kestro-fp`, and the application's own processors carrying
// the changes to the service.
//
// The run: the sign-in screen starts the browser sign-in (the opener's address is recorded by
// an `xdg-open` on PATH), the service's sign-in page offers the callback link, the desktop
// portal's OpenURI (on the test's session bus) opens it with the application's handler beside
// another one, and that second launch completes the sign-in in the first instance; the initial
// sync; the dashboard's status and the organisations; the mounted folder in Nautilus with the
// folder icons set (on a session bus of the test's own), its items as the accessibility bus reads
// them, a folder of notes and a picture whose thumbnail is made from one download; through the
// extension a download, a folder and two files created, an edit, renames and moves of a file and a
// folder, deletes of a file and a folder, and the custom action; uploads and mutations carried out
// by the application; the transfers on the sync activity screen, the service's events on the
// activity screen, the settings; a sync started from the troubleshooting screen leaves the
// database mirroring the service's tree, which is the tree before with the changes applied. Each
// screen is saved as a screenshot in the build tree (the paths are printed).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/time/format.h"
#include "core/time/utc_time.h"
#include "e2e/whole_system_trees.h"
#include "kestro/api/http/client.h"
#include "lib/desktop_process.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/socket_dir.h"
#include "support/fake_kestro/demo_account.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/recorded_request.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/files/temp_dir.h"
#include "support/node_trees/node_trees.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "support/webdriver/webdriver_client.h"
#include "support/x_screen/x_screen.h"

namespace kestro::e2e {
namespace {

using namespace std::chrono_literals;
using kestro::testing::AccountData;
using kestro::testing::FakeNode;
using lib::testing::child_running;
using lib::testing::ended;

// Deadlines of a loaded two-core machine running the sanitizer build; every wait ends as soon
// as its condition holds.
constexpr auto kStart = 90s;
constexpr auto kScreen = 30s;
constexpr auto kSync = 90s;
constexpr auto kJobs = 120s;

constexpr const char* kOrigin = "kestro-app://localhost";
// A picture beside the notes of "Acme Studio/Design/Project 1/Part 1", whose thumbnail the file
// manager makes.
constexpr const char* kPictureId = "ws-design-f1-1-picture";
constexpr const char* kPictureName = "moodboard.png";
constexpr const char* kWebDomain = "kestro.test";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);  // polling interval of a bounded wait
  }
  return true;
}

std::string has_text(const std::string& text) {
  return "document.body.innerText.includes(" + json::write_value(json::Value(text)) + ")";
}

std::string service_contents(const kestro::testing::FakeKestro& fake, const std::string& id) {
  return fake.account().read([&](const AccountData& d) {
    for (const FakeNode& n : d.nodes) {
      if (n.id == id) return n.contents;
    }
    return std::string("<none>");
  });
}

class WholeSystem : public ::testing::Test {
 protected:
  WholeSystem() {
    kestro::testing::install_demo_account(fake_);
    // Two events of the last hours for the activity screen.
    fake_.account().update([](AccountData& data) {
      const std::string created = time::format_db_timestamp(time::utc_now() - 1h);
      for (const auto& [id, name, file] : {std::tuple{"ev-1", "file_uploaded", "moodboard.png"},
                                           std::tuple{"ev-2", "folder_created", "Drafts"}}) {
        kestro::testing::FakeEvent event;
        event.id = id;
        event.name = name;
        event.created = created;
        event.category = "storage";
        event.user_id = data.user.id;
        event.calling_user_name = "Grace";
        event.org_id = "org-1";
        event.workspace_id = "ws-design";
        event.filename = file;
        data.events.push_back(event);
      }
    });
    for (const char* dir : {"run", "bin", "local", "tmp"}) {
      std::filesystem::create_directories(home_ / dir);
      std::filesystem::permissions(home_ / dir, std::filesystem::perms::owner_all);
    }
    kestro::testing::ScreenImage picture{32, 32, {}};
    for (int i = 0; i < 32 * 32; ++i) picture.rgb.insert(picture.rgb.end(), {200, 120, 40});
    EXPECT_TRUE(kestro::testing::save_png(picture, home_ / "local" / kPictureName));
    kestro::testing::FakeNode picture_node;
    picture_node.id = kPictureId;
    picture_node.container_id = "ws-design";
    picture_node.parent_id = "ws-design-f1-1";
    picture_node.name = kPictureName;
    picture_node.contents = read_file(home_ / "local" / kPictureName);
    picture_node.mimetype = "image/png";
    kestro::testing::add_fake_node(fake_.account(), picture_node);
    // The desktop's opener: records every address the browser would be sent to.
    home_.write_file("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n");
    std::filesystem::permissions(home_ / "bin/xdg-open", std::filesystem::perms::owner_all);
    // Another program that handles kestro: links (an installed copy beside this one, say).
    home_.write_file("bin/other-handler",
                     "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/other-handler.txt\"\n");
    std::filesystem::permissions(home_ / "bin/other-handler", std::filesystem::perms::owner_all);
    home_.write_file(".local/share/applications/other-handler.desktop",
                     "[Desktop Entry]\nType=Application\nName=Other\nExec=" +
                         (home_ / "bin/other-handler").string() +
                         " %u\nMimeType=x-scheme-handler/kestro;\nNoDisplay=true\n");
    // A session bus of the test's own, started with the test's HOME so that the services it
    // starts (GIO's metadata store, which keeps the folder icons; the portal's permission store
    // and its dialogs' backend) keep their files there.
    bus_ = std::make_unique<lib::testing::DesktopProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
        lib::testing::child_environment(home_variables()));
    if (bus_->wait_for_line("unix:", kScreen)) {
      const std::string out = bus_->output();
      bus_address_ = out.substr(0, out.find('\n'));
    }
  }

  // Ends the application the driver started when a failure left it running (the driver's
  // own end would leave it behind).
  static void end_application(const lib::testing::DesktopProcess& driver) {
    const pid_t application = child_running(driver.pid(), KESTRO_DESKTOP_PROGRAM);
    if (application == 0) return;
    ::kill(application, SIGTERM);
    if (!eventually([&] { return ended(application); }, 15s)) ::kill(application, SIGKILL);
  }

  std::map<std::string, std::string> home_variables() const {
    std::map<std::string, std::string> out =
        lib::testing::desktop_variables(home_.path(), fake_.base_url(), extension_socket_dir());
    out["TMPDIR"] = (home_ / "tmp").string();
    // GIO's daemon would mount its FUSE view of remote places in the runtime folder.
    out["GVFS_DISABLE_FUSE"] = "1";
    return out;
  }
  std::map<std::string, std::string> variables() const {
    std::map<std::string, std::string> out = home_variables();
    out["KESTRO_WEB_DOMAIN"] = kWebDomain;
    // The extension the application starts writes its system log to the shared standard error.
    out["KESTRO_OS_LOG_STDERR"] = "1";
    out["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    return out;
  }
  // What `gio <arguments>` prints in the application's environment (the file manager's view).
  std::string gio(const std::string& arguments) const {
    std::string command = "env";
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      command += std::string(" ") + name + "='" + variables().at(name) + "'";
    }
    command += " gio " + arguments + " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return out;
  }
  // The folder's custom icon as GIO keeps it (what the file manager reads), or "".
  std::string custom_icon(const std::filesystem::path& folder) const {
    const std::string out = gio("info -a metadata::custom-icon '" + folder.string() + "'");
    const auto at = out.find("metadata::custom-icon: ");
    return at == std::string::npos ? "" : out.substr(at + 23, out.find('\n', at) - at - 23);
  }

  // Nautilus in the test's session, with a window on `folder`.
  std::unique_ptr<lib::testing::DesktopProcess> file_manager_at(
      const std::filesystem::path& folder) const {
    std::map<std::string, std::string> environment = variables();
    environment["GSK_RENDERER"] = "cairo";  // Xvfb has no GPU
    return std::make_unique<lib::testing::DesktopProcess>(
        "/usr/bin/nautilus", std::vector<std::string>{"--new-window", folder.string()},
        lib::testing::child_environment(environment));
  }
  // The names of the items the file manager's windows show, read through the session's
  // accessibility bus (what a screen reader reads), and the windows' titles as "window <title>".
  std::set<std::string> file_manager_items() const {
    const std::string command = "env DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' '" +
                                KESTRO_SHOWN_ITEMS_PROGRAM + "' org.gnome.Nautilus 2>/dev/null";
    std::set<std::string> items;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      std::string line = buffer;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.starts_with("item ")) items.insert(line.substr(5));
      if (line.starts_with("window ")) items.insert(line);
    }
    if (pipe != nullptr) ::pclose(pipe);
    return items;
  }
  // Waits until the file manager shows a window titled `title` that lists every one of `names`.
  void expect_listed_in_file_manager(const std::string& title,
                                     const std::vector<std::string>& names) {
    std::set<std::string> items;
    const bool listed = eventually(
        [&] {
          items = file_manager_items();
          return items.contains("window " + title) &&
                 std::all_of(names.begin(), names.end(),
                             [&](const std::string& n) { return items.contains(n); });
        },
        kSync);
    std::string shown;
    for (const std::string& item : items) shown += "\n  " + item;
    EXPECT_TRUE(listed) << "the file manager does not list " << title << "; it shows:" << shown;
  }
  // The thumbnails the file manager made of the picture (each names its file's address).
  std::size_t picture_thumbnails() const {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(home_ / ".cache/thumbnails", ec)) {
      if (entry.is_regular_file(ec) &&
          read_file(entry.path()).find(kPictureName) != std::string::npos)
        ++found;
    }
    return found;
  }
  // The downloads of the picture the service served (each download asks from its start).
  std::size_t picture_downloads() const {
    std::size_t count = 0;
    for (const kestro::testing::RecordedRequest& request : fake_.requests())
      if (request.path.ends_with(std::string("/") + kPictureId + "/read") &&
          request.query_value("start").value_or("") == "0")
        ++count;
    return count;
  }

  // Opens the domain's folder in Nautilus and saves its window once the organisations' and
  // the shares' icons are drawn there.
  void show_in_file_manager(const std::filesystem::path& folder, const std::string& name) {
    const auto process = file_manager_at(folder);
    lib::testing::DesktopProcess& file_manager = *process;
    ASSERT_TRUE(file_manager.started());
    std::optional<kestro::testing::ScreenImage> shown;
    // The icons' front colours (tools/draw_folder_icons.py): organisation blue, share green.
    const auto icons_drawn = [&] {
      const auto window = kestro::testing::find_window("org.gnome.Nautilus");
      if (!window) return false;
      shown = kestro::testing::capture_screen(*window);
      return shown && kestro::testing::count_pixels(*shown, 37, 99, 235) > 500 &&
             kestro::testing::count_pixels(*shown, 22, 163, 74) > 500;
    };
    const bool drawn = eventually(icons_drawn, kSync);
    if (shown) {
      const std::filesystem::path file = std::filesystem::path(KESTRO_E2E_OUTPUT_DIR) / name;
      EXPECT_TRUE(kestro::testing::save_png(*shown, file));
      std::cout << "screenshot: " << file.string() << std::endl;
    }
    EXPECT_TRUE(drawn) << "the file manager does not show the folder icons";
    // What it lists, as a screen reader reads it: every organisation and the shares.
    expect_listed_in_file_manager(
        "Kestro", {"Acme Studio", "Northwind Research", "Blue Harbour", "Shared with me"});
    ::kill(file_manager.pid(), SIGTERM);
    EXPECT_TRUE(file_manager.wait_for_exit(kScreen).has_value());
  }
  // The desktop portal on the test's session bus, with the test's HOME; its log in
  // "portal.log". Waits until it owns its name.
  void start_portal() {
    portal_ = std::make_unique<lib::testing::DesktopProcess>(
        "/usr/libexec/xdg-desktop-portal", std::vector<std::string>{"--verbose"},
        lib::testing::child_environment(variables()), home_ / "portal.log");
    ASSERT_TRUE(portal_->started());
    const auto owned = [&] {
      lib::testing::DesktopProcess asked(
          "/usr/bin/gdbus",
          {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
           "org.freedesktop.portal.Desktop"},
          lib::testing::child_environment(variables()));
      return asked.wait_for_exit(kScreen) == 0 && asked.has_line("(true,)");
    };
    ASSERT_TRUE(eventually(owned, kScreen)) << read_file(home_ / "portal.log");
  }
  std::filesystem::path extension_socket_dir() const { return home_ / "extension" / "sockets"; }
  // Whether the domain's extension host answers.
  bool extension_answers() const {
    auto path = platform::fileprovider::host_socket_path(extension_socket_dir(), "kestro.sync");
    if (!path) return false;
    auto client = platform::fileprovider::HostClient::connect(*path);
    return client && client->call("ping").has_value();
  }
  std::filesystem::path container() const {
    return home_ / "Library/Group Containers/K4T7R2M9QZ.kestro.desktop";
  }

  // Runs kestro-fp with `args` against the extension host; its output line (or error).
  std::string fp(const std::vector<std::string>& args, int* status = nullptr) {
    std::string command = std::string(KESTRO_FP_EXECUTABLE) + " --socket-dir '" +
                          extension_socket_dir().string() + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int code = pipe == nullptr ? -1 : WEXITSTATUS(::pclose(pipe));
    if (status != nullptr) {
      *status = code;
    } else {
      EXPECT_EQ(code, 0) << "kestro-fp " << args.front() << ": " << out;
    }
    return out;
  }
  // The answer of a kestro-fp call as JSON.
  json::Value fp_json(const std::vector<std::string>& args) {
    auto parsed = json::parse(fp(args));
    return parsed ? *parsed : json::Value();
  }
  std::filesystem::path local_file(const std::string& name, const std::string& contents) {
    const std::filesystem::path path = home_ / "local" / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  void screenshot(kestro::testing::WebDriverSession& session, const std::string& name) {
    const std::filesystem::path file = std::filesystem::path(KESTRO_E2E_OUTPUT_DIR) / name;
    EXPECT_GT(session.screenshot(file), 1000u) << name;
    std::cout << "screenshot: " << file.string() << std::endl;
  }

  // Opens a screen through the sidebar's navigation and waits until it shows `text`.
  void open_screen(kestro::testing::WebDriverSession& session, const std::string& route,
                   const std::string& text) {
    ASSERT_TRUE(session.click_xpath("//nav//a[@href='/" + route + "']", kScreen)) << route;
    ASSERT_TRUE(session.until("location.pathname.replace(/\\/$/, '') === '/" + route +
                                  "' && document.querySelector('[data-screen=\"" + route +
                                  "\"]') !== null && " + has_text(text),
                              kScreen))
        << route << " does not show " << text << ": "
        << json::write_value(session.execute("return document.body.innerText"));
  }

  void phase(const std::string& name) {
    std::cout << "["
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  started_)
                     .count()
              << " s] " << name << std::endl;
  }

  kestro::testing::TempDir home_;
  kestro::testing::FakeKestro fake_;
  std::unique_ptr<lib::testing::DesktopProcess> bus_;
  std::string bus_address_;
  // Declared after the bus: ended before it.
  std::unique_ptr<lib::testing::DesktopProcess> portal_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

TEST_F(WholeSystem, SignInSyncChangesThroughTheExtensionAndTheNextSyncMirrorsThem) {
  // The driver's browser is the application; its standard output (the application's log)
  // comes through the driver's.
  const int port = kestro::testing::free_loopback_port();
  ASSERT_NE(port, 0);
  lib::testing::DesktopProcess driver("/usr/bin/WebKitWebDriver",
                                      {"--host=127.0.0.1", "--port=" + std::to_string(port)},
                                      lib::testing::child_environment(variables()));
  ASSERT_TRUE(driver.started());
  struct EndApplication {
    lib::testing::DesktopProcess& driver;
    ~EndApplication() {
      WholeSystem::end_application(driver);
      // The application's log beside the screenshots.
      const std::filesystem::path log =
          std::filesystem::path(KESTRO_E2E_OUTPUT_DIR) / "kestro-desktop.log";
      std::filesystem::create_directories(log.parent_path());
      std::ofstream(log) << driver.output();
      std::cout << "application log: " << log.string() << std::endl;
    }
  } end_application_on_exit{driver};
  kestro::testing::WebDriverClient client(port);
  ASSERT_TRUE(client.wait_ready(kStart));
  auto session = client.new_session(KESTRO_DESKTOP_PROGRAM, {"--automation"});
  ASSERT_TRUE(session) << driver.output();
  ASSERT_TRUE(driver.wait_for_line("No stored auth found", kStart)) << driver.output();
  phase("application started");

  // Sign-in: the screen's button sends the browser to the service's sign-in page.
  ASSERT_TRUE(session->until(
      "location.pathname.startsWith('/login') && " + has_text("Sign in to Kestro"), kStart))
      << session->current_url();
  screenshot(*session, "01_sign_in.png");
  ASSERT_TRUE(session->click_xpath("//button[normalize-space()='Sign-In']", kScreen));
  ASSERT_TRUE(session->until(has_text("Waiting for browser authentication..."), kScreen));
  // The opener's shell creates the file before it writes the address: wait for the whole line.
  const std::string page_prefix = fake_.base_url() + "connect?auth_request_id=";
  ASSERT_TRUE(eventually(
      [&] {
        return std::filesystem::exists(home_ / "opened.txt") &&
               home_.read_file("opened.txt").ends_with('\n');
      },
      kScreen))
      << driver.output();
  const std::string opened = home_.read_file("opened.txt");
  ASSERT_TRUE(opened.starts_with(page_prefix)) << opened;
  screenshot(*session, "02_sign_in_waiting.png");

  // The browser shows the service's page, which approves and offers the way back.
  auto http = api::http::Client::create();
  ASSERT_TRUE(http);
  api::http::Request page_request(api::http::Method::Get, opened.substr(0, opened.find('\n')));
  page_request.timeout = 30s;
  auto page = http->send(page_request);
  ASSERT_TRUE(page && page->status == 200) << (page ? page->body : page.error().message());
  const auto pre = page->body.find("<pre>");
  ASSERT_NE(pre, std::string::npos) << page->body;
  std::string callback = page->body.substr(pre + 5, page->body.find("</pre>") - pre - 5);
  for (auto amp = callback.find("&amp;"); amp != std::string::npos; amp = callback.find("&amp;")) {
    callback.replace(amp, 5, "&");
  }
  ASSERT_TRUE(callback.starts_with("kestro://callback?code=")) << callback;
  const std::string code = callback.substr(23, callback.find('&') - 23);

  // The browser hands the link to the desktop portal's OpenURI, as a browser on a desktop with
  // the portal does (and xdg-open in a sandbox, with this very call): the portal of the test's
  // session, with the test's HOME, finds the handler the application registered there and
  // starts it, and that second launch passes the link to the first and ends. Another program
  // that claims kestro: links is installed too; the portal opens the application's handler
  // without asking because the application recorded it as the portal's choice.
  ASSERT_TRUE(driver.wait_for_line("Link handler recorded with the desktop portal", kScreen))
      << driver.output();
  ASSERT_NO_FATAL_FAILURE(start_portal());
  lib::testing::DesktopProcess open_uri(
      "/usr/bin/gdbus",
      {"call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
       "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.portal.OpenURI.OpenURI", "",
       callback, "{}"},
      lib::testing::child_environment(variables()));
  EXPECT_EQ(open_uri.wait_for_exit(kScreen), 0) << open_uri.output();
  EXPECT_TRUE(open_uri.has_line("/org/freedesktop/portal/desktop/request/")) << open_uri.output();
  ASSERT_TRUE(driver.wait_for_line("OAuth callback handled successfully", kStart))
      << driver.output() << "\nportal:\n"
      << read_file(home_ / "portal.log");
  EXPECT_EQ(read_file(home_ / "portal.log").find("Opening app chooser"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_ / "other-handler.txt"));
  ASSERT_TRUE(session->until("location.pathname.startsWith('/dashboard')", kScreen))
      << session->current_url();
  phase("signed in");

  // The initial sync; the dashboard shows the account and, once it is done, the status.
  ASSERT_TRUE(driver.wait_for_line("Sync cycle completed", kSync)) << driver.output();
  phase("initial sync completed");
  ASSERT_TRUE(session->until("document.querySelector('[data-card=\"status\"]') !== null && " +
                                 has_text("Connected") + " && " + has_text("ada@example.com"),
                             kScreen))
      << json::write_value(session->execute("return document.body.innerText"));
  screenshot(*session, "03_dashboard.png");
  ASSERT_NO_FATAL_FAILURE(open_screen(*session, "organizations", "Northwind Research"));
  EXPECT_TRUE(session->until(has_text("Acme Studio") + " && " + has_text("Blue Harbour"), kScreen));
  // The user's role and plan as the service sends them, and the credits the owner and the
  // administrator may see.
  EXPECT_TRUE(session->until(has_text("Owner") + " && " + has_text("Admin") + " && " +
                                 has_text("Member") + " && " + has_text("Credits Used") + " && !" +
                                 has_text("N/A"),
                             kScreen))
      << json::write_value(session->execute("return document.body.innerText"));
  screenshot(*session, "04_organizations.png");

  kestro::testing::UserDatabase db;
  ASSERT_NO_FATAL_FAILURE(db.open(container() / "user-1" / "sync_v1.db"));
  const Tree before = service_set(fake_);
  ASSERT_EQ(database_set(db.connection()), before)
      << difference(database_set(db.connection()), before);
  EXPECT_EQ(read_file(container() / "initial_sync_complete"), "1");

  // The application started the extension for the domain it registered.
  ASSERT_TRUE(eventually([&] { return extension_answers(); }, kStart)) << driver.output();
  phase("extension started");
  const json::Value root = fp_json({"list", "root"});
  ASSERT_TRUE(root.is_object()) << json::write_value(root);
  std::vector<std::string> top;
  for (const json::Value& item : root.find("items")->as_array()) {
    top.push_back(item.find("identifier")->as_string());
  }
  EXPECT_THAT(top, ::testing::ElementsAre("org:org-1", "org:org-2", "org:org-3", "shares"));

  // The mounted folder in the file manager: the organisations and the shares carry their
  // icons, set where the file manager reads them.
  const std::filesystem::path mounted = home_ / "Library/CloudStorage/Kestro";
  ASSERT_FALSE(bus_address_.empty()) << "no session bus";
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(mounted / "Shared with me"); }, kStart))
      << driver.output();
  // The folders the service sends without a date are dated when the domain was registered,
  // not 1970: an hour before the test at the earliest.
  for (const char* name : {"Acme Studio", "Shared with me"}) {
    const auto written =
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(mounted / name));
    EXPECT_GT(written, std::chrono::system_clock::now() - 1h) << name;
  }
  const std::filesystem::path resources =
      std::filesystem::path(KESTRO_DESKTOP_PROGRAM).parent_path().parent_path() / "Resources";
  EXPECT_TRUE(eventually(
      [&] {
        return custom_icon(mounted / "Shared with me") ==
                   "file://" + (resources / "share.icns").string() &&
               custom_icon(mounted / "Acme Studio") ==
                   "file://" + (resources / "org.icns").string();
      },
      kSync))
      << custom_icon(mounted / "Acme Studio") << "\n"
      << driver.output();
  ASSERT_NO_FATAL_FAILURE(show_in_file_manager(mounted, "05_file_manager.png"));
  {
    // A folder of fifteen notes and a picture: listed whole, and the picture's thumbnail made
    // from one download, which a second window and a read of the file reuse.
    const std::filesystem::path part = mounted / "Acme Studio/Design/Project 1/Part 1";
    std::vector<std::string> listed = {kPictureName};
    for (int n = 1; n <= 15; ++n) listed.push_back(fmt::format("notes-{:02d}.txt", n));
    auto file_manager = file_manager_at(part);
    ASSERT_TRUE(file_manager->started());
    expect_listed_in_file_manager("Part 1", listed);
    EXPECT_TRUE(eventually([&] { return picture_thumbnails() > 0; }, kSync))
        << "no thumbnail of " << kPictureName;
    // A second launch hands its window to the running file manager and ends.
    auto second = file_manager_at(part);
    EXPECT_TRUE(second->wait_for_exit(kScreen).has_value());
    expect_listed_in_file_manager("Part 1", listed);
    EXPECT_EQ(read_file(part / kPictureName), read_file(home_ / "local" / kPictureName));
    EXPECT_EQ(picture_downloads(), 1u);
    ::kill(file_manager->pid(), SIGTERM);
    EXPECT_TRUE(file_manager->wait_for_exit(kScreen).has_value());
  }
  // The file manager's sidebar has one "Kestro": the mount, as GIO lists it, and no bookmark
  // of the same folder beside it.
  const std::string mounts = gio("mount -l");
  std::size_t entries = 0;
  for (std::size_t at = mounts.find("-> file://" + mounted.string() + "\n");
       at != std::string::npos; at = mounts.find("-> file://" + mounted.string() + "\n", at + 1))
    ++entries;
  EXPECT_EQ(entries, 1u) << mounts;
  std::ifstream bookmarks(home_ / ".config/gtk-3.0/bookmarks");
  const std::string bookmarked((std::istreambuf_iterator<char>(bookmarks)), {});
  EXPECT_EQ(bookmarked.find(mounted.string()), std::string::npos) << bookmarked;
  phase("folder shown in the file manager");

  // A download.
  const json::Value fetched = fp_json({"fetch", "wsfile:ws-design-f1-1-1"});
  ASSERT_TRUE(fetched.is_object() && fetched.find("path") != nullptr) << json::write_value(fetched);
  EXPECT_EQ(read_file(fetched.find("path")->as_string()), "contents of ws-design-f1-1-1");
  // Creations: a folder, a file in a folder, a file at a share's top.
  const json::Value folder = fp_json({"create", "ws:ws-design", "Reviews"});
  ASSERT_TRUE(folder.is_object()) << json::write_value(folder);
  EXPECT_TRUE(folder.find("item")->find("identifier")->as_string().starts_with("wsf:temp_"));
  fp({"create", "wsf:ws-design-f1", "summary.txt", "--contents",
      local_file("summary.txt", "Summary of project 1\n").string()});
  fp({"create", "share:share-clients", "brief.txt", "--contents",
      local_file("brief.txt", "Brief for the client\n").string()});
  // An edit of the downloaded file.
  fp({"modify", "wsfile:ws-design-f1-1-1", "--contents",
      local_file("notes-01.txt", "contents of ws-design-f1-1-1, reviewed\n").string()});
  // Renames and moves of a file and a folder.
  fp({"modify", "wsfile:ws-design-f1-1-2", "--name", "notes-02-final.txt"});
  fp({"modify", "wsf:ws-design-f2", "--name", "Project Two"});
  fp({"modify", "wsfile:ws-design-f1-1-3", "--parent", "wsf:ws-design-f3"});
  fp({"modify", "wsf:ws-design-f4-6", "--parent", "ws:ws-design"});
  // Deletes of a file and of a folder with everything below it.
  fp({"delete", "wsfile:ws-design-f1-1-4"});
  fp({"delete", "wsf:ws-design-f5"});
  // The custom action: the UI extension acknowledges it and the item's page opens.
  fp({"action", "wsf:ws-design-f1"});
  EXPECT_TRUE(eventually(
      [&] {
        return home_.read_file("opened.txt").find("/storage/ws-design-f1") != std::string::npos;
      },
      kScreen))
      << home_.read_file("opened.txt");
  phase("changes made through the extension");

  // The application's processors carry the jobs out.
  const auto pending = [&] {
    return kestro::testing::value(
        db.connection(),
        "SELECT (SELECT count(*) FROM mutation_jobs WHERE status_category <> 'pushed') + "
        "(SELECT count(*) FROM upload_jobs)");
  };
  ASSERT_TRUE(eventually([&] { return pending() == "0"; }, kJobs))
      << kestro::testing::value(db.connection(),
                                "SELECT group_concat(mutation_type || ' ' || status_category || "
                                "' ' || coalesce(error_message, ''), '; ') FROM mutation_jobs")
      << driver.output();
  phase("uploads and mutations carried out");
  const Tree expected = apply_changes(before);
  EXPECT_TRUE(eventually([&] { return service_set(fake_) == expected; }, kScreen))
      << difference(service_set(fake_), expected);
  EXPECT_EQ(service_contents(fake_, "ws-design-f1-1-1"),
            "contents of ws-design-f1-1-1, reviewed\n");
  fake_.account().read([](const AccountData& data) {
    EXPECT_EQ(std::count_if(data.uploads.begin(), data.uploads.end(),
                            [](const kestro::testing::FakeUpload& u) { return u.completed; }),
              3);
  });

  // The transfers, the service's events and the settings on their screens.
  ASSERT_NO_FATAL_FAILURE(open_screen(*session, "sync-activity", "summary.txt"));
  EXPECT_TRUE(
      session->until(has_text("brief.txt") + " && " + has_text("notes-02-final.txt"), kScreen))
      << json::write_value(session->execute("return document.body.innerText"));
  screenshot(*session, "06_sync_activity.png");
  session->navigate(std::string(kOrigin) + "/activity");
  EXPECT_TRUE(session->until("document.querySelector('[data-screen=\"activity\"]') !== null && " +
                                 has_text("uploaded \"moodboard.png\"") + " && " +
                                 has_text("created folder \"Drafts\""),
                             kScreen))
      << json::write_value(session->execute("return document.body.innerText"));
  screenshot(*session, "07_activity.png");
  ASSERT_NO_FATAL_FAILURE(open_screen(*session, "settings", "File System Mount"));
  screenshot(*session, "08_settings.png");

  // The next sync, started by hand, mirrors the service's tree.
  ASSERT_NO_FATAL_FAILURE(open_screen(*session, "troubleshooting", "Synchronization"));
  ASSERT_TRUE(session->click_xpath("//button[normalize-space()='Synchronize']", kScreen));
  ASSERT_TRUE(session->until(has_text("Sync completed successfully."), kSync))
      << json::write_value(session->execute("return document.body.innerText"));
  screenshot(*session, "09_troubleshooting_synced.png");
  phase("next sync completed");
  // A targeted sync's "sync-complete" also ends the screen's syncing state, maybe before the cycle
  // the press started has walked every container: the mirror equals the service by its end.
  EXPECT_TRUE(eventually([&] { return database_set(db.connection()) == expected; }, kSync))
      << difference(database_set(db.connection()), expected);
  EXPECT_EQ(kestro::testing::value(db.connection(),
                                   "SELECT (SELECT count(*) FROM workspace_files WHERE file_id "
                                   "LIKE 'temp%') + (SELECT count(*) FROM workspace_folders WHERE "
                                   "folder_id LIKE 'temp%') + (SELECT count(*) FROM share_files "
                                   "WHERE file_id LIKE 'temp%')"),
            "0");
  EXPECT_TRUE(eventually(
      [&] {
        return kestro::testing::value(db.connection(), "SELECT count(*) FROM mutation_jobs") == "0";
      },
      kScreen))
      << kestro::testing::value(db.connection(),
                                "SELECT group_concat(mutation_type || ' ' || status_category, "
                                "'; ') FROM mutation_jobs");
  EXPECT_TRUE(std::filesystem::is_empty(container() / "uploads"));
  // The extension lists the service's tree too.
  const json::Value listed = fp_json({"list", "ws:ws-design"});
  ASSERT_TRUE(listed.is_object()) << json::write_value(listed);
  std::vector<std::string> names;
  for (const json::Value& item : listed.find("items")->as_array()) {
    names.push_back(item.find("filename")->as_string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Project 1", "Project Two", "Project 3",
                                                     "Project 4", "Project 6", "Project 7",
                                                     "Project 8", "Part 6", "Reviews"));
  EXPECT_FALSE(driver.has_line(code));
  // Every request the application made stayed on this machine (the update check among them).
  EXPECT_TRUE(driver.has_line("\"Sending HTTP request\""));
  EXPECT_THAT(lib::testing::requests_beyond_loopback(driver.output()), ::testing::IsEmpty());

  // A sync whose organisation list fails is reported as that failure, not as a success. The
  // list fails until the screen says so: a sync the activity poll started meanwhile (the uploads
  // above are activity) would otherwise take the one failure away from the button's.
  auto orgs_fail = std::make_shared<std::atomic<bool>>(true);
  fake_.script("GET", "/v1.0/orgs/list",
               kestro::testing::ScriptedAnswer::answer(
                   kestro::testing::envelope_error(1605, "refused by the test", 500))
                   .forever()
                   .only_for([orgs_fail](const kestro::testing::RecordedRequest&) {
                     return orgs_fail->load();
                   }));
  // A press while a cycle runs shows that cycle's end, which may have listed before the
  // failure was set: the press is made again then.
  bool failure_shown = false;
  for (int press = 0; press < 3 && !failure_shown; ++press) {
    ASSERT_TRUE(session->click_xpath("//button[normalize-space()='Synchronize']", kScreen));
    ASSERT_TRUE(session->until(has_text("Error: Failed to fetch orgs: ") + " || " +
                                   has_text("Sync completed successfully."),
                               kSync));
    failure_shown = session->until(has_text("Error: Failed to fetch orgs: "), 1s);
  }
  orgs_fail->store(false);
  ASSERT_TRUE(failure_shown) << json::write_value(
      session->execute("return document.body.innerText"));
  EXPECT_TRUE(session->until("!" + has_text("Sync completed successfully."), kScreen));
  screenshot(*session, "10_troubleshooting_failed.png");

  // The service revokes the sign-in and refuses its refresh token: the next request meets the
  // refusal (a sync, or one of the long polls, which may come first and take the screen away
  // before the button is clicked), and the application ends the sign-in and asks for a new one.
  fake_.account().update([](AccountData& data) {
    data.revoked_tokens = data.issued_access_tokens;
    data.refresh_tokens.clear();
  });
  session->execute(
      "const button = [...document.querySelectorAll('button')]"
      ".find((b) => b.textContent.trim() === 'Synchronize'); if (button) button.click(); "
      "return true;");
  ASSERT_TRUE(driver.wait_for_line("Sign-in no longer accepted by the service, signing out", kSync))
      << driver.output();
  ASSERT_TRUE(session->until(
      "location.pathname.startsWith('/login') && " + has_text("Sign in to Kestro"), kScreen))
      << session->current_url();
  screenshot(*session, "11_sign_in_after_refusal.png");
  EXPECT_TRUE(driver.wait_for_line("Handling logout", kScreen));
  const std::string stored =
      read_file(home_ / "Library/Application Support/kestro.desktop/auth.json");
  EXPECT_EQ(stored.find("ada@example.com"), std::string::npos) << stored;

  // The driver ends its session by closing the window: the application ends with it.
  const pid_t application = child_running(driver.pid(), KESTRO_DESKTOP_PROGRAM);
  EXPECT_NE(application, 0);
  session->end();
  if (application != 0) {
    EXPECT_TRUE(eventually([&] { return ended(application); }, 30s));
  }
  EXPECT_FALSE(driver.has_line("Background tasks still running at exit")) << driver.output();
  // The extension ended with the application.
  EXPECT_FALSE(extension_answers());
  phase("done");
}

}  // namespace
}  // namespace kestro::e2e
