// The real runtime on a display (ctest runs this binary under xvfb-run): a window with the
// embedded test page, calls from the page into C++ and back, events into the page, and calls
// from content of another origin refused.
#include "platform/shell/gtk/gtk_runtime.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/capability_table.h"
#include "config/embedded_data.h"
#include "core/json/parse.h"
#include "core/json/writer.h"
#include "platform/shell/app.h"
#include "platform/shell/capability_gate.h"
#include "platform/shell/plugins/opener_plugin.h"
#include "platform/shell/plugins/os_plugin.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

// Runs the GTK runtime with a real window and checks what the page and C++ tell each other. Shell
// builds the runtime, the app and its command handler; the page reports its progress through the
// "report" command, and the handler files each report in Reports. A test waits for a named step
// with Shell::wait and then reads the stored value. Refused calls leave no report, so those tests
// look for the refusal in the captured log and then check that the report is absent. The last test
// starts the page host as a child process instead, because a restart replaces the whole program.
extern char** environ;

namespace kestro::shell::testing {
const config::AssetTableData& gtk_test_page_assets();
}

namespace kestro::shell::gtk {
namespace {

using log::Level;

constexpr int kDeadlineMs = 60000;  // generous: a loaded two-core machine starts WebKit slowly
// Refused calls are looked up in the log under this target; a failed page load is looked up under
// the same name with "::gtk" added.
constexpr const char* kShellTarget = "kestro_desktop_lib::platform::shell";

// What the page reported through the "report" command, by step.
struct Reports {
  // Guards `all`. step() and has() take it themselves, and it is not recursive, so code that
  // already holds it must read `all` directly.
  std::mutex mutex;
  std::vector<json::Value> all;

  void add(json::Value v) {
    std::lock_guard lock(mutex);
    all.push_back(std::move(v));
  }
  // Returns a copy, so the caller can use it after the lock is gone. The first report of a step
  // wins: a second one with the same name is stored but not seen here, and waiting for it would
  // return at once.
  std::optional<json::Value> step(std::string_view name) {
    std::lock_guard lock(mutex);
    for (const auto& v : all) {
      const json::Value* s = v.find("step");
      if (s != nullptr && s->is_string() && s->as_string() == name) return v;
    }
    return std::nullopt;
  }
  bool has(std::string_view name) { return step(name).has_value(); }
};

// One running program for a test. Its callbacks capture `this`, so the object has to stay where it
// was built for as long as the runtime can call them.
struct Shell {
  std::shared_ptr<GtkRuntime> runtime;
  // Stays empty when a step of the constructor failed, which is why each test asserts it before
  // anything else.
  std::optional<App> app;
  Reports reports;
  int close_requests = 0;
  std::mutex workers_mutex;
  std::vector<std::thread> workers;

  // Joins in the destructor's body, before the members go: destroying a std::thread that is still
  // joinable would terminate the whole test binary.
  ~Shell() {
    for (auto& worker : workers) worker.join();
  }

  // A constructor cannot use the ASSERT macros, since they return from the function with a value
  // expression. Each failure is therefore recorded with ADD_FAILURE and leaves `app` empty.
  explicit Shell(std::vector<std::string> extra_windows = {},
                 std::shared_ptr<platform::process::ProcessRunner> opener_runner = nullptr) {
    GtkRuntimeOptions options{config::FrontendAssetTable(testing::gtk_test_page_assets())};
    options.opener_runner = std::move(opener_runner);
    auto created = GtkRuntime::create(std::move(options));
    if (!created) {
      ADD_FAILURE() << created.error().message();
      return;
    }
    runtime = *created;
    // The opener test depends on this list: the address it opens is on "kestro.io".
    auto table = config::build_capability_table({"kestro.io", "kestro.dev", "updates.kestro.io"});
    if (!table) {
      ADD_FAILURE() << table.error().chain();
      return;
    }
    AppBuilder builder(runtime, PackageInfo{"kestro-desktop", "0.3.3", "kestro.desktop"});
    builder.plugin(std::make_shared<OsPlugin>())
        .plugin(std::make_shared<OpenerPlugin>())
        .command_gate(capability_gate(std::make_shared<const config::CapabilityTable>(*table)));
    // Turns a close into a hide. The close test relies on both halves: the window can still be
    // looked up afterwards, and it is no longer visible.
    builder.on_window_event([this](const Window& window, WindowEvent& event) {
      if (event.kind() != WindowEventKind::kCloseRequested) return;
      ++close_requests;
      EXPECT_TRUE(window.hide());
      event.prevent_close();
    });
    // Returning true claims the command; false leaves it unknown, and the page's call then fails
    // with "Command no_such_command not found".
    builder.invoke_handler([this](App&, Invocation call) {
      if (call.command == "echo") {
        call.responder.resolve(call.args);
        return true;
      }
      if (call.command == "echo_later") {
        // Answered from another thread, as the program's asynchronous commands are.
        std::lock_guard lock(workers_mutex);
        // The lambda copies the call because the parameter is gone once the handler returns,
        // perhaps before the thread has run. The thread is kept for the destructor to join.
        workers.emplace_back([call] { call.responder.resolve(call.args); });
        return true;
      }
      if (call.command == "report") {
        // Stored before the answer is sent, so a page that has seen its report answered can count
        // on the test seeing it too.
        reports.add(call.args);
        call.responder.resolve(json::Value());
        return true;
      }
      return false;
    });
    // The label is left at its default, and the tests address this window as "main".
    WindowConfig main;
    main.title = "Kestro";
    main.visible = true;
    std::vector<WindowConfig> windows = {main};
    for (const std::string& label : extra_windows) {
      WindowConfig other;
      other.label = label;
      other.visible = true;
      windows.push_back(other);
    }
    auto built = builder.build(windows);
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return;
    }
    // Set last, so a filled `app` means that the whole setup succeeded.
    app = *built;
  }

  // True at once if the step has already been reported, false if the deadline passes first.
  bool wait(std::string_view step) {
    return run_until([&] { return reports.has(step); }, kDeadlineMs);
  }
};

// An existing directory is fine; one that cannot be created throws and fails the test.
std::filesystem::path output_dir() {
  std::filesystem::path dir = KESTRO_GTK_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(GtkRuntime, LoadsTheEmbeddedPageWhoseCallsRoundTripAndWhichReceivesEvents) {
  Shell shell;
  ASSERT_TRUE(shell.app);
  ASSERT_TRUE(shell.wait("ready"))
      << "the page never reported; it shows " << shell.runtime->current_uri("main").value_or("?");

  // Reports are never removed, so a step that wait() has seen can be dereferenced.
  const auto ready = *shell.reports.step("ready");
  EXPECT_EQ(ready.find("origin")->as_string(), "kestro-app://localhost");
  EXPECT_EQ(ready.find("os")->find("platform")->as_string(), "linux");
  EXPECT_FALSE(ready.find("os")->find("version")->as_string().empty());
  // The native handler lives only in the bridge's private world.
  EXPECT_FALSE(ready.find("nativeHandlerVisible")->as_bool());

  ASSERT_TRUE(shell.wait("echo"));
  const auto echo = *shell.reports.step("echo");
  const json::Value* answer = echo.find("answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->find("value")->as_u64(), 42u);
  // Non-ASCII letters, quotes and U+2028 are the characters that suffer when JSON is pasted into
  // script text: older JavaScript treats U+2028 as a line end inside a string literal.
  EXPECT_EQ(answer->find("text")->as_string(), "ünï \"quoted\" \u2028");

  ASSERT_TRUE(shell.wait("later"));
  EXPECT_EQ(shell.reports.step("later")->find("answer")->find("value")->as_string(),
            "from a worker thread");

  // Plugin calls of the embedded page pass the capability table as the program's own content.
  ASSERT_TRUE(shell.wait("plugins"));
  const auto plugins = *shell.reports.step("plugins");
  EXPECT_EQ(plugins.find("platform")->as_string(), "linux");
  // The same plugin answers "platform" and is refused "hostname", so the gate decides by command
  // and not by plugin.
  EXPECT_EQ(plugins.find("hostname")->as_string(), "Command plugin:os|hostname not allowed by ACL");

  ASSERT_TRUE(shell.wait("rejected"));
  const auto rejected = *shell.reports.step("rejected");
  // Compared as JSON text: the outer quotes show that the page received a plain string and not an
  // error object.
  EXPECT_EQ(json::write_value(*rejected.find("error")), "\"Command no_such_command not found\"");

  // The page must have subscribed first, or the event below could pass before anyone listens.
  ASSERT_TRUE(shell.wait("listening"));
  json::Value payload = json::Value::object();
  payload.add("n", 7);
  // Unescaped, this text would close a script element or end a string literal.
  payload.add("text", "</script>\"'");
  // Emitted from another thread, as timers and processors do.
  std::thread([&] { ASSERT_TRUE(shell.app->emit("test-event", payload)); }).join();
  ASSERT_TRUE(shell.wait("event"));
  const auto event = *shell.reports.step("event");
  EXPECT_EQ(*event.find("payload"), payload);

  // After unlistening, the page's handler sees no more events (events arrive in order, so
  // the probe after it tells).
  ASSERT_TRUE(shell.runtime->run_script("main", "window.stopTestEvents(); true"));
  ASSERT_TRUE(shell.app->emit("test-event", payload));
  ASSERT_TRUE(shell.app->emit("probe"));
  ASSERT_TRUE(shell.wait("probe"));
  // Counts the test events the page's handler saw: 1 is the first emit alone, 2 would mean that
  // the one sent after unlistening still arrived.
  EXPECT_EQ(shell.reports.step("probe")->find("events")->as_u64(), 1u);

  const auto shot = output_dir() / "gtk_runtime_main_window.png";
  ASSERT_TRUE(shell.runtime->run_script("main", "document.getElementById('status').textContent"));
  const auto saved = shell.runtime->save_snapshot("main", shot);
  ASSERT_TRUE(saved) << saved.error().message();
  // Only a floor on the size, not a comparison of the picture. A missing file would make file_size
  // throw.
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  std::cout << "screenshot: " << shot.string() << std::endl;
}

// Tries a foreign origin by two routes, first in a frame inside the embedded page and then as the
// window's own page. The order matters, because the navigation replaces the page that holds the
// frame.
TEST(GtkRuntime, RefusesCallsFromAnotherOriginInAFrameAndInTheWindow) {
  httplib::Server server;
  // The arguments are JSON inside a JSON string, hence the escaped quotes. Were the call accepted,
  // it would file a report with the step "forged".
  const std::string forged =
      R"(kestro-ipc:{"token":"t","id":1,"command":"report","args":"{\"step\":\"forged\"}"})";
  // write_value quotes the message once more, which makes it a string literal in the script. The
  // catch keeps a missing native handler from ending the script with an error.
  server.Get("/frame.html", [&](const httplib::Request&, httplib::Response& res) {
    // A frame of another origin posts a well-formed call to the top window and tries the
    // native handler directly.
    res.set_content(
        "<!doctype html><script>parent.postMessage(" + json::write_value(json::Value(forged)) +
            ", '*');"
            "try { window.webkit.messageHandlers.kestroIpc.postMessage('x'); } catch (e) {}"
            "</script>",
        "text/html");
  });
  server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><script>window.__KESTRO_BRIDGE__.invoke('report', {step: "
        "'remote'});</script>",
        "text/html");
  });
  // Binding comes before the thread starts, so the port is known here for the address below;
  // listen_after_bind then blocks its thread until the server is stopped.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // A stop before the loop runs would be lost (and the join would wait for ever).
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string remote = "http://127.0.0.1:" + std::to_string(port);

  // Declared before the shell so that it records from the start and is still there when the shell
  // is taken down.
  kestro::testing::LogCapture capture;
  {
    Shell shell;
    ASSERT_TRUE(shell.app);
    ASSERT_TRUE(shell.wait("listening"));

    // The log fields are text, so the flag is compared as "true" or "false". Both refusals carry
    // the same origin; without the flag the frame's entry would also satisfy the wait for the
    // window's page.
    const auto refused_from = [&](const std::string& origin, bool main_frame) {
      for (const auto& event : capture.all(Level::Warn, kShellTarget, "IPC message refused")) {
        if (kestro::testing::LogCapture::field(event, "origin") == origin &&
            kestro::testing::LogCapture::field(event, "main_frame") ==
                (main_frame ? "true" : "false")) {
          return true;
        }
      }
      return false;
    };

    ASSERT_TRUE(shell.runtime->run_script(
        "main", "const f = document.createElement('iframe'); f.src = '" + remote +
                    "/frame.html'; document.body.appendChild(f); true"));
    EXPECT_TRUE(run_until([&] { return refused_from(remote, false); }, kDeadlineMs))
        << capture.dump();

    ASSERT_TRUE(shell.runtime->navigate("main", remote + "/page.html"));
    EXPECT_TRUE(run_until([&] { return refused_from(remote, true); }, kDeadlineMs))
        << capture.dump();

    // The scheme serves only its own host.
    ASSERT_TRUE(shell.runtime->navigate("main", "kestro-app://elsewhere/index.html"));
    // navigate() itself reports success for this address; the failure comes later and shows only
    // in the log.
    EXPECT_TRUE(run_until(
        [&] {
          return capture.contains(Level::Error, "kestro_desktop_lib::platform::shell::gtk",
                                  "Page failed to load");
        },
        kDeadlineMs))
        << capture.dump();

    // Checked after both refusals were logged, so the reports are absent because the calls were
    // refused and not because they are still on their way.
    EXPECT_FALSE(shell.reports.has("forged"));
    EXPECT_FALSE(shell.reports.has("remote"));
    // The payload never reaches the log.
    EXPECT_EQ(capture.dump().find("forged"), std::string::npos);
  }
  // Makes listen_after_bind return, without which the join would not end.
  server.stop();
  serving.join();
}

// Both windows load the same page from the same origin, so the window's label is what separates
// the accepted calls from the refused ones.
TEST(GtkRuntime, RefusesCallsFromTheEmbeddedPageInAnotherWindow) {
  kestro::testing::LogCapture capture;
  Shell shell({"other"});
  ASSERT_TRUE(shell.app);
  ASSERT_TRUE(shell.wait("listening"));  // the window "main" works as before
  EXPECT_TRUE(run_until(
      [&] {
        for (const auto& event : capture.all(Level::Warn, kShellTarget, "IPC message refused")) {
          if (kestro::testing::LogCapture::field(event, "window") == "other" &&
              kestro::testing::LogCapture::field(event, "origin") == "kestro-app://localhost") {
            return true;
          }
        }
        return false;
      },
      kDeadlineMs))
      << capture.dump();
  // Only the window "main" reported.
  std::lock_guard lock(shell.reports.mutex);
  // Counts in `all` directly, since step() would show just the first "ready" and hide a second one
  // from the other window.
  EXPECT_EQ(
      std::count_if(shell.reports.all.begin(), shell.reports.all.end(),
                    [](const json::Value& v) { return v.find("step")->as_string() == "ready"; }),
      1);
}

// Answers the next dialog that shows, as the user would, once it is on the screen.
void answer_next_dialog(GtkResponseType response) {
  // Has to be called before the dialog is opened, because the dialog call returns only with the
  // answer. The timer looks every 20 ms and removes itself after one answer, so each dialog needs
  // its own call.
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        bool answered = false;
        for (GList* it = windows; it != nullptr && !answered; it = it->next) {
          auto* widget = static_cast<GtkWidget*>(it->data);
          // A dialog that exists but is not yet mapped is passed over and tried again on the next
          // tick.
          if (GTK_IS_DIALOG(widget) && gtk_widget_get_mapped(widget)) {
            gtk_dialog_response(GTK_DIALOG(widget), GPOINTER_TO_INT(data));
            answered = true;
          }
        }
        // The list belongs to the caller, the windows in it do not, so only the list is freed.
        g_list_free(windows);
        return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      GINT_TO_POINTER(response));
}

// An opener that stays until the test lets it go, as a browser kept in the foreground does
// (at most a minute, so that a main loop it held would come back); then it fails with 3.
class HeldOpener final : public platform::process::ProcessRunner {
 public:
  Result<int> run(const std::vector<std::string>& argv) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(argv);
    cv_.notify_all();
    // The condition is checked before sleeping, so a release() that came first is not lost.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    ended_ = true;
    // The status comes back to the page in the text "xdg-open ended with status 3".
    return 3;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Guards all the fields below, which run() changes on its caller's thread while the test reads
  // them from its own.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
  bool released_ = false;
  bool ended_ = false;
};

// If the opener held the main loop, "meanwhile" could be answered only after the 60-second hold,
// and ended() would then be true.
TEST(GtkRuntime, TheOpenerRunsOffTheMainLoopAndThePageIsAnsweredWhenItEnds) {
  auto opener = std::make_shared<HeldOpener>();
  Shell shell({}, opener);
  ASSERT_TRUE(shell.app);
  ASSERT_TRUE(shell.wait("listening"));
  // Both outcomes report the step "opened", with a null error on success, so a failed call does
  // not look like one that was never answered. reportStep is put on the window for the second
  // script to use.
  ASSERT_TRUE(shell.runtime->run_script("main", R"(
    const bridge = window.__KESTRO_BRIDGE__;
    const report = (step, data) => bridge.invoke('report', { step, ...data });
    window.reportStep = report;
    bridge.plugin('opener', 'open_url', {url: 'https://kestro.io/help'})
      .then(() => report('opened', {error: null}), (error) => report('opened', {error}));
    true)"));
  // Makes sure the opener is already being held before the next call is sent; otherwise that call
  // could be answered before the opener began.
  ASSERT_TRUE(run_until([&] { return opener->started() == 1; }, kDeadlineMs));

  // While the opener runs, the page's calls are answered and the window handles them.
  ASSERT_TRUE(shell.runtime->run_script("main", R"(
    window.__KESTRO_BRIDGE__.invoke('echo', {value: 'meanwhile'})
      .then((answer) => window.reportStep('meanwhile', {answer}));
    true)"));
  ASSERT_TRUE(shell.wait("meanwhile"));
  EXPECT_FALSE(opener->ended());
  EXPECT_FALSE(shell.reports.has("opened"));

  // Its end answers the page, with its failure.
  opener->release();
  ASSERT_TRUE(shell.wait("opened"));
  EXPECT_EQ(json::write_value(*shell.reports.step("opened")->find("error")),
            "\"xdg-open ended with status 3\"");
  // Exactly one run, with the address as an argument of its own.
  EXPECT_EQ(opener->calls(),
            (std::vector<std::vector<std::string>>{{"xdg-open", "https://kestro.io/help"}}));
}

TEST(GtkRuntime, DialogsAnswerWhatTheUserChose) {
  Shell shell;
  ASSERT_TRUE(shell.app);
  answer_next_dialog(GTK_RESPONSE_OK);
  EXPECT_EQ(shell.runtime->confirm_dialog("Kestro", "Sign out?"), true);
  answer_next_dialog(GTK_RESPONSE_CANCEL);
  EXPECT_EQ(shell.runtime->confirm_dialog("Kestro", "Sign out?"), false);
  answer_next_dialog(GTK_RESPONSE_OK);
  EXPECT_TRUE(shell.runtime->message_dialog("Kestro", "Done"));
  // Cancelling is a successful call with no folder in it, so the outer result holds and the inner
  // value is empty.
  answer_next_dialog(GTK_RESPONSE_CANCEL);
  const auto picked = shell.runtime->pick_folder("Choose the Kestro folder");
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, std::nullopt);
}

TEST(GtkRuntime, TrayWithoutATrayHostLeavesTheProgramRunning) {
  Shell shell;
  ASSERT_TRUE(shell.app);
  Tray tray;
  std::ifstream icon(KESTRO_TRAY_ICON_PNG, std::ios::binary);
  std::ostringstream png;
  png << icon.rdbuf();
  const std::string bytes = std::move(png).str();
  tray.icon.png.assign(bytes.begin(), bytes.end());
  // An icon file that could not be read would leave the bytes empty, and is caught here before the
  // tray is made.
  ASSERT_FALSE(tray.icon.png.empty());
  MenuEntry separator;
  separator.separator = true;
  tray.menu = {MenuEntry{false, "show", "Show", true}, separator,
               MenuEntry{false, "quit", "Quit", true}};
  tray.show_menu_on_left_click = false;
  std::vector<std::string> chosen;
  tray.on_menu_event = [&](App& app, const MenuEvent& event) {
    chosen.push_back(event.id);
    if (event.id == "show") {
      EXPECT_TRUE(app.window("main")->show());
    }
  };
  ASSERT_TRUE(shell.app->create_tray(std::move(tray)));
  // Without a tray host the tray is still created; it is merely not connected, and its menu items
  // can be chosen all the same.
  EXPECT_FALSE(shell.runtime->tray_connected());
  ASSERT_TRUE(shell.wait("listening"));

  // The menu's "Show" brings the hidden window back.
  ASSERT_TRUE(shell.app->window("main")->hide());
  ASSERT_TRUE(shell.runtime->choose_tray_item("show"));
  EXPECT_TRUE(*shell.app->window("main")->is_visible());
  EXPECT_FALSE(shell.runtime->choose_tray_item("missing"));
  // An unknown id fails and does not reach the handler, so "show" stays the only entry.
  EXPECT_EQ(chosen, std::vector<std::string>{"show"});
}

TEST(GtkRuntime, RunEndsWithTheRequestedCodeAndCloseRequestsCanBePrevented) {
  Shell shell;
  ASSERT_TRUE(shell.app);
  ASSERT_TRUE(shell.app->window("main"));
  ASSERT_TRUE(shell.app->window("main")->hide());
  EXPECT_FALSE(*shell.app->window("main")->is_visible());
  ASSERT_TRUE(shell.app->window("main")->show());
  ASSERT_TRUE(shell.app->window("main")->set_focus());
  EXPECT_TRUE(*shell.app->window("main")->is_visible());

  // The close button's request reaches the window-event handler, which hides and keeps it.
  ASSERT_TRUE(shell.runtime->close_window("main"));
  // The handler counts the request; waiting for the count means that its hide has been asked for
  // before visibility is checked.
  ASSERT_TRUE(run_until([&] { return shell.close_requests == 1; }, kDeadlineMs));
  ASSERT_TRUE(shell.app->window("main"));
  EXPECT_FALSE(*shell.app->window("main")->is_visible());

  // The exit is asked for before run() starts, and from another thread: the code has to be kept
  // until run() returns it.
  std::thread([&] { shell.app->request_exit(3); }).join();
  EXPECT_EQ(shell.app->run(), 3);
}

TEST(GtkRuntime, RestartStartsTheProgramAgainWithItsArgumentsOnceItHasEnded) {
  kestro::testing::TempDir tmp;
  const std::string marker = (tmp / "restarts").string();
  std::vector<std::string> args = {KESTRO_PAGE_HOST, "--restart-marker=" + marker};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, KESTRO_PAGE_HOST, nullptr, nullptr, argv.data(), environ), 0);
  int status = -1;
  // exec keeps the process id: the one child ends only after its second start.
  const bool ended =
      run_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kDeadlineMs);
  // A child that overran the deadline is killed and then waited for, so that it is not left
  // behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The first start writes "1", the second finds the file and appends "2". Had the arguments been
  // lost, the second start would write nothing and never ask to end, and the wait above would run
  // out.
  EXPECT_EQ(tmp.read_file("restarts"), "12");
}

}  // namespace
}  // namespace kestro::shell::gtk
