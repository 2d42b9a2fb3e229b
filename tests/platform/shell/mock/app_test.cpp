/*
 * Builds small applications on a mock runtime and checks how the shell starts, routes events and
 * answers calls from the page. Most tests go through a fixture that registers an echoing plugin, a
 * command handler, a close handler and a gate, and lets the test add to the builder before the
 * build. Tests then act on the runtime as the desktop or the page would, and compare what the
 * handlers and the runtime recorded. Tray events, opened links and second launches are simulated
 * first and their results read after the loop has run or been drained. The remaining tests cover
 * managed state, the log folder and the redaction of links in argument vectors.
 */
#include "platform/shell/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "platform/shell/mock/mock_runtime.h"
#include "support/log_capture/log_capture.h"

namespace kestro::shell {
namespace {

using log::Level;

// The log target under which refused messages must be recorded; the capture is searched by it.
constexpr const char* kTarget = "kestro_desktop_lib::platform::shell";

// Answers with what it was given, so a test can see what the routing passed on: the bare command
// name, the arguments and the number of scope entries.
class EchoPlugin final : public Plugin {
 public:
  // `inits` is borrowed and may be null. When it is given, the vector has to outlive the build,
  // which writes the plugin's name into it.
  explicit EchoPlugin(std::string name, std::vector<std::string>* inits = nullptr)
      : name_(std::move(name)), inits_(inits) {}
  std::string name() const override { return name_; }
  Status init(App&) override {
    if (inits_ != nullptr) inits_->push_back(name_);
    return {};
  }
  Result<json::Value> call(App&, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override {
    // The command arrives without its "plugin:store|" prefix. This one takes the error path, whose
    // text must reach the page as it stands.
    if (command == "fail") return fail("plugin refused");
    json::Value out = json::Value::object();
    out.add("command", std::string(command));
    out.add("args", args);
    out.add("scopes", static_cast<std::uint64_t>(scopes.allow.size()));
    return out;
  }

 private:
  std::string name_;
  std::vector<std::string>* inits_;
};

// The handlers hold `this`, so a fixture must stay in place while its application can still call
// them.
struct Fixture {
  std::shared_ptr<MockRuntime> runtime = std::make_shared<MockRuntime>();
  std::optional<App> app;
  std::vector<std::string> invoked;

  // `configure` runs after the defaults are registered and before the build, so plugins a test
  // adds come after "store".
  explicit Fixture(std::function<void(AppBuilder&)> configure = {}) {
    AppBuilder builder(runtime, PackageInfo{"kestro-desktop", "0.3.3", "kestro.desktop"});
    builder.plugin(std::make_shared<EchoPlugin>("store"))
        .invoke_handler([this](App&, Invocation call) {
          // The command is noted before it is judged, so `invoked` also lists unknown ones. An
          // empty list proves that a message was stopped before the handler.
          invoked.push_back(call.command);
          // Returning false leaves the call unanswered here, and the shell then reports the
          // command as not found.
          if (call.command != "get_current_version") return false;
          call.responder.resolve(json::Value("0.3.3"));
          return true;
        })
        .on_window_event([](const Window& window, WindowEvent& event) {
          if (event.kind() != WindowEventKind::kCloseRequested) return;
          // Hiding alone would not keep the window: the close has to be prevented as well, or it
          // would go ahead.
          ASSERT_TRUE(window.hide());
          event.prevent_close();
        })
        .command_gate(
            [](std::string_view key, std::string_view window, bool local) -> Result<CommandScopes> {
              // Only the store plugin's commands pass, and only from the local page in "main". The
              // single allowed entry is what EchoPlugin reports as "scopes":1.
              if (key.starts_with("plugin:store|") && window == "main" && local) {
                return CommandScopes{{json::Value("settings.json")}, {}};
              }
              return fail(std::string("Command ") + std::string(key) + " not allowed by ACL");
            });
    if (configure) configure(builder);
    auto built = builder.build({WindowConfig{}});
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    if (built) app = *built;
  }
};

TEST(ShellApp, BuildRunsPluginInitsInOrderThenSetupWithTheWindowCreated) {
  std::vector<std::string> order;
  Fixture f([&](AppBuilder& builder) {
    builder.plugin(std::make_shared<EchoPlugin>("autostart", &order))
        .plugin(std::make_shared<EchoPlugin>("os", &order))
        .setup([&](App& app) -> Status {
          order.push_back("setup");
          EXPECT_TRUE(app.window("main").has_value());
          return {};
        });
  });
  // "store" ran its init too, but was given no vector to write to, so it is missing here and yet
  // comes first in `plugin_names`.
  EXPECT_EQ(order, (std::vector<std::string>{"autostart", "os", "setup"}));
  EXPECT_EQ(f.app->plugin_names(), (std::vector<std::string>{"store", "autostart", "os"}));
  // The window exists by the time setup runs but stays hidden until something shows it.
  EXPECT_FALSE(f.runtime->window("main")->visible);
}

TEST(ShellApp, AFailingSetupFailsTheBuildWithItsError) {
  auto runtime = std::make_shared<MockRuntime>();
  auto built = AppBuilder(runtime, PackageInfo{})
                   .setup([](App&) -> Status { return fail("tray failed"); })
                   .build({WindowConfig{}});
  ASSERT_FALSE(built);
  // The whole error chain is searched, so the build may put context of its own around the setup's
  // message.
  EXPECT_NE(built.error().chain().find("tray failed"), std::string::npos);
}

TEST(ShellApp, ACloseRequestThatIsPreventedHidesAndKeepsTheWindow) {
  Fixture f;
  // The window starts hidden, so it is shown first. Otherwise the later check for a hidden window
  // would prove nothing.
  ASSERT_TRUE(f.app->window("main")->show());
  EXPECT_TRUE(f.runtime->simulate_close_request_now("main"));
  ASSERT_TRUE(f.runtime->window("main"));
  EXPECT_FALSE(f.runtime->window("main")->visible);
  EXPECT_EQ(f.runtime->window_actions(), (std::vector<std::string>{"show:main", "hide:main"}));
}

TEST(ShellApp, TrayAndMenuEventsReachTheirHandlersOnTheLoop) {
  Fixture f;
  std::vector<std::string> seen;
  Tray tray;
  // The first field marks a separator, so the middle entry is a dividing line without an id or a
  // label.
  tray.menu = {{false, "show", "Show", true}, {true, "", "", true}, {false, "quit", "Quit", true}};
  tray.show_menu_on_left_click = false;
  tray.on_menu_event = [&](App& app, const MenuEvent& event) {
    seen.push_back("menu:" + event.id);
    if (event.id == "quit") app.request_exit(0);
  };
  tray.on_tray_icon_event = [&](App&, const TrayIconEvent& event) {
    seen.push_back(event.button == MouseButton::kLeft ? "left" : "other");
  };
  ASSERT_TRUE(f.app->create_tray(std::move(tray)));
  ASSERT_TRUE(f.runtime->tray());
  EXPECT_FALSE(f.runtime->tray()->show_menu_on_left_click);
  ASSERT_EQ(f.runtime->tray()->menu.size(), 3U);
  EXPECT_TRUE(f.runtime->tray()->menu[1].separator);

  // The four events are only queued. The loop later runs them in this order, and "quit" comes last
  // because its handler ends the loop.
  f.runtime->simulate_tray_icon_event({TrayIconEvent::Kind::kClick, MouseButton::kLeft});
  f.runtime->simulate_tray_icon_event({TrayIconEvent::Kind::kClick, MouseButton::kRight});
  f.runtime->simulate_menu_event("show");
  f.runtime->simulate_menu_event("quit");
  EXPECT_TRUE(seen.empty());  // nothing runs before the loop does
  // The result is the code that the "quit" handler passed to `request_exit`.
  EXPECT_EQ(f.app->run(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"left", "other", "menu:show", "menu:quit"}));
}

TEST(ShellApp, EmitReachesListenersAndPagesAndOpenedUrlsBecomeTheDeepLinkEvent) {
  Fixture f;
  std::vector<std::string> payloads;
  const auto id =
      f.app->listen("deep-link://new-url", [&](const std::string& p) { payloads.push_back(p); });
  f.runtime->simulate_opened_urls({"kestro://callback?code=1&state=2"});
  f.runtime->drain();
  ASSERT_TRUE(f.app->emit("sync-complete"));
  // Removes the C++ listener only. The page still gets the next event, which is why one payload
  // stands against three page events below.
  f.app->unlisten(id);
  f.runtime->simulate_opened_urls({"kestro://other"});
  f.runtime->drain();

  // The opened links arrive together as one JSON array, even when there is just one.
  EXPECT_EQ(payloads, (std::vector<std::string>{R"(["kestro://callback?code=1&state=2"])"}));
  const auto events = f.runtime->page_events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1].name, "sync-complete");
  // An event emitted without a payload reaches the page as JSON null, not as empty text.
  EXPECT_EQ(events[1].payload_json, "null");
}

TEST(ShellApp, ASecondLaunchRunsTheHandlerWithItsArgumentsAndDirectory) {
  std::vector<std::string> got;
  Fixture f([&](AppBuilder& builder) {
    builder.second_instance(
        [&](App&, const std::vector<std::string>& argv, const std::string& cwd) {
          // The directory is appended to the arguments, so one comparison covers both.
          got = argv;
          got.push_back(cwd);
        });
  });
  f.runtime->simulate_second_launch({"/usr/bin/kestro-desktop", "kestro://callback?x"}, "/tmp");
  f.runtime->drain();
  EXPECT_EQ(got,
            (std::vector<std::string>{"/usr/bin/kestro-desktop", "kestro://callback?x", "/tmp"}));
}

TEST(ShellIpc, CallsAreRoutedCheckedAndAnsweredOnce) {
  // An empty `json` goes with `answered` false: such a call gets neither a result nor an error.
  struct Case {
    std::string command, args, window, origin;
    bool answered, ok;
    std::string json;
  };
  const std::string local = MockRuntime::kOrigin;
  // Empty arguments are accepted, while "[1]" is refused although the command ignores its
  // arguments, so the shape is checked before the handler runs. The fixture's gate would refuse
  // "get_current_version", yet the call succeeds: the gate does not decide the application's own
  // commands.
  const std::vector<Case> cases = {
      {"get_current_version", "", "main", local, true, true, R"("0.3.3")"},
      {"no_such_command", "{}", "main", local, true, false,
       R"("Command no_such_command not found")"},
      {"plugin:store|get", R"({"key":"theme"})", "main", local, true, true,
       R"({"command":"get","args":{"key":"theme"},"scopes":1})"},
      {"plugin:store|fail", "", "main", local, true, false, R"("plugin refused")"},
      {"plugin:window|show", "", "main", local, true, false,
       R"("Command plugin:window|show not allowed by ACL")"},
      {"get_current_version", "[1]", "main", local, true, false,
       R"("invalid IPC arguments: expected a JSON object")"},
      // Dropped: no answer at all.
      {"get_current_version", "", "main", "https://evil.example", false, false, ""},
      {"get_current_version", "", "other", local, false, false, ""},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that no call can affect the next.
    Fixture f;
    const IpcAnswer answer = f.runtime->invoke(c.command, c.args, c.window, c.origin);
    EXPECT_EQ(answer.answered, c.answered) << c.command << " " << c.origin;
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.json, c.json) << c.command;
  }
}

TEST(ShellIpc, ARefusedMessageIsLoggedWithoutItsPayload) {
  // Created before the fixture, so that records written during the build are captured as well.
  testing::LogCapture capture;
  Fixture f;
  const IpcAnswer sub_frame =
      f.runtime->invoke("get_current_version", "", "main", MockRuntime::kOrigin, false);
  EXPECT_FALSE(sub_frame.answered);
  f.runtime->invoke("complete_login", R"({"callbackUrl":"kestro://callback?code=SECRET"})", "main",
                    "https://evil.example");
  EXPECT_TRUE(f.invoked.empty());
  const auto refused = capture.all(Level::Warn, kTarget, "IPC message refused");
  ASSERT_EQ(refused.size(), 2U);
  EXPECT_EQ(capture.field(refused[1], "origin"), "https://evil.example");
  // Looks through all captured records, not just the two refusals, because the login code must not
  // appear in any of them.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(log::describe(event).find("SECRET"), std::string::npos);
  }
}

TEST(ShellApp, ManagedStateAndTheLogFolder) {
  Fixture f;
  // State is found by its type, and a type that nobody has stored yields null.
  EXPECT_EQ(f.app->state<int>(), nullptr);
  f.app->manage(std::make_shared<int>(7));
  ASSERT_NE(f.app->state<int>(), nullptr);
  EXPECT_EQ(*f.app->state<int>(), 7);

  const char* home = std::getenv("HOME");
  // Copied before the first `setenv`, which may invalidate the pointer that `getenv` returned.
  const std::string saved = home != nullptr ? home : "";
  setenv("HOME", "/home/someone", 1);
  auto dir = f.app->app_log_dir();
  ASSERT_TRUE(dir);
  // The last folder is the identifier given in PackageInfo.
  EXPECT_EQ(*dir, std::filesystem::path("/home/someone/Library/Logs/kestro.desktop"));
  // A relative home gives an error instead of a folder that would depend on the working directory.
  setenv("HOME", "relative", 1);
  EXPECT_FALSE(f.app->app_log_dir());
  setenv("HOME", saved.c_str(), 1);
}

TEST(ShellRedaction, KestroUrlQueriesAreRedactedInArgumentVectors) {
  const std::vector<std::string> argv = {
      "/usr/bin/kestro-desktop", "kestro://callback?code=a&state=b", "KESTRO://callback?code=c",
      "https://x.example/?q=1", "kestro://callback"};
  // The scheme is matched without regard to case but kept as written. Only what follows the "?" is
  // replaced, so a link without a query and links of other schemes come back unchanged.
  EXPECT_EQ(redact_argv(argv),
            (std::vector<std::string>{"/usr/bin/kestro-desktop", "kestro://callback?<redacted>",
                                      "KESTRO://callback?<redacted>", "https://x.example/?q=1",
                                      "kestro://callback"}));
}

}  // namespace
}  // namespace kestro::shell
