// The built frontend in the real shell (ctest runs this binary under xvfb-run): the window
// loads the embedded bundle, the start redirect reaches the sign-in screen through the real
// bridge, a click starts the sign-in, an event pushed from C++ reaches the screen, and the
// theme toggle writes "settings.json" through the store plugin. Screenshots of the sign-in
// screen go to the test's output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "config/embedded_frontend.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "platform/shell/app.h"
#include "platform/shell/capability_gate.h"
#include "platform/shell/gtk/gtk_runtime.h"
#include "platform/shell/store/key_value_store.h"
#include "platform/shell/store_plugin.h"
#include "support/files/temp_dir.h"

namespace kestro::shell::gtk {
namespace {

constexpr int kDeadlineMs = 60000;  // a loaded two-core machine starts WebKit slowly

std::filesystem::path output_dir() {
  std::filesystem::path dir = KESTRO_FRONTEND_SHELL_OUTPUT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// The application's answers by command: a value resolves the page's call; a missing command
// is unknown to the application.
using Answers = std::map<std::string, json::Value, std::less<>>;

Answers signed_out_answers() {
  Answers answers;
  answers["get_login_state"] = json::Value("LoggedOut");
  answers["start_login"] = json::Value();
  return answers;
}

struct Shell {
  testing::TempDir data;
  std::shared_ptr<GtkRuntime> runtime;
  std::optional<App> app;
  std::mutex mutex;
  std::vector<std::string> commands;
  Answers answers;

  explicit Shell(Answers scripted = signed_out_answers()) : answers(std::move(scripted)) {
    auto context =
        config::build_app_context(config::FrontendAssetTable(config::embedded_frontend_assets()));
    if (!context) {
      ADD_FAILURE() << context.error().message();
      return;
    }
    auto created = GtkRuntime::create(GtkRuntimeOptions(context->assets()));
    if (!created) {
      ADD_FAILURE() << created.error().message();
      return;
    }
    runtime = *created;
    AppBuilder builder(runtime, PackageInfo{"kestro-desktop", "0.3.3", "kestro.desktop"});
    builder.command_gate(
        capability_gate(std::make_shared<const config::CapabilityTable>(context->capabilities())));
    builder.plugin(std::make_shared<StorePlugin>(std::make_shared<StoreRegistry>(data.path())));
    builder.invoke_handler([this](App&, Invocation call) {
      {
        std::lock_guard lock(mutex);
        commands.push_back(call.command);
      }
      const auto answer = answers.find(call.command);
      if (answer == answers.end()) return false;
      call.responder.resolve(answer->second);
      return true;
    });
    WindowConfig main;
    main.title = "Kestro";
    main.visible = true;
    auto built = builder.build({main});
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return;
    }
    app = *built;
  }

  // Waits until `script` evaluates to true in the page.
  bool until(const std::string& script) {
    return run_until(
        [&] {
          auto answer = runtime->run_script("main", script, 5000);
          return answer && *answer == "true";
        },
        kDeadlineMs);
  }

  bool called(std::string_view command) {
    std::lock_guard lock(mutex);
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }

  void snapshot(const std::string& name) {
    const auto shot = output_dir() / name;
    const auto saved = runtime->save_snapshot("main", shot);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
    std::cout << "screenshot: " << shot.string() << std::endl;
  }
};

std::string has_text(std::string_view text) {
  return "document.body.innerText.includes(" + json::write_value(json::Value(std::string(text))) +
         ")";
}

TEST(FrontendInTheShell, OpensOnTheSignInScreenAndTalksToTheApplication) {
  Shell shell;
  ASSERT_TRUE(shell.app);
  ASSERT_TRUE(shell.until("location.pathname === '/login' && " + has_text("Sign in to Kestro")))
      << "the window shows " << shell.runtime->current_uri("main").value_or("?");
  EXPECT_TRUE(shell.called("get_login_state"));
  EXPECT_EQ(*shell.runtime->run_script("main", "window.__KESTRO_BRIDGE__.os.platform"),
            "\"linux\"");
  shell.snapshot("frontend_sign_in.png");

  // Sign-In: the browser sign-in starts and the screen waits for it.
  ASSERT_TRUE(shell.runtime->run_script("main",
                                        "[...document.querySelectorAll('button')].find(b => "
                                        "b.textContent.trim() === 'Sign-In').click(); true"));
  ASSERT_TRUE(shell.until(has_text("Waiting for browser authentication...")));
  // The view changes at the click; the call reaches the application a moment later.
  EXPECT_TRUE(run_until([&] { return shell.called("start_login"); }, kDeadlineMs));

  // A failed browser sign-in arrives as an event with its text.
  ASSERT_TRUE(shell.app->emit("auth-error", json::Value("Authorization denied: access_denied")));
  ASSERT_TRUE(
      shell.until(has_text("Authorization denied: access_denied") + " && " + has_text("Sign-In")));
  shell.snapshot("frontend_sign_in_error.png");

  // The theme toggle stores its preference beside the application's keys.
  ASSERT_TRUE(shell.runtime->run_script(
      "main", "document.querySelector('[data-theme-toggle]').click(); true"));
  ASSERT_TRUE(
      shell.until("document.querySelector('[data-theme-toggle]').getAttribute('aria-label') === "
                  "'Theme: Light'"));
  const auto settings = shell.data.path() / "settings.json";
  ASSERT_TRUE(run_until([&] { return std::filesystem::exists(settings); }, kDeadlineMs));
  ASSERT_TRUE(run_until(
      [&] {
        auto parsed = json::parse(shell.data.read_file("settings.json"));
        if (!parsed) return false;
        const json::Value* theme = parsed->find("theme");
        return theme != nullptr && theme->is_string() && theme->as_string() == "light";
      },
      kDeadlineMs));
}

// The wire forms of the application's records (tests/commands checks each against the C++
// writers); the screens below are fed from them.
json::Value wire_forms() {
  std::ifstream file(KESTRO_WIRE_FORMS_JSON);
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed) << KESTRO_WIRE_FORMS_JSON;
  return parsed ? *parsed : json::Value::object();
}

const json::Value& form(const json::Value& forms, std::string_view type, std::size_t index = 0) {
  return forms.find(type)->as_array().at(index);
}

// Replaces the member `key` of an object.
void set(json::Value& object, std::string_view key, json::Value value) {
  for (auto& member : object.as_object()) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  ADD_FAILURE() << "no member " << key;
}

Answers signed_in_answers() {
  const json::Value forms = wire_forms();
  Answers answers;
  answers["get_login_state"] = form(forms, "GetLoginStateCommandResult", 1);
  answers["get_home_url"] = json::Value("https://app.example.test/");
  answers["get_mount_state"] = form(forms, "MountState", 2);
  answers["get_mount_path_preference"] =
      *form(forms, "MountState", 2).find("Mounted")->find("mount_path");
  answers["get_sync_status"] = form(forms, "SyncStatusState", 1);
  answers["get_over_limit_orgs"] = json::Value(json::Array{form(forms, "OverLimitOrg")});
  json::Value org = form(forms, "OrgInfo");
  set(org, "credit_usage", form(forms, "CreditUsage"));
  answers["get_organizations"] = json::Value(json::Array{org});
  answers["refresh_org_credits"] = form(forms, "CreditUsage");
  answers["get_current_version"] = json::Value("0.3.3");
  answers["get_log_level"] = json::Value("info");
  answers["get_log_directory"] = json::Value("/home/user/Library/Logs/kestro.desktop");

  json::Value transfers = form(forms, "TransferActivityResponse");
  json::Value org_transfers = form(forms, "OrgTransferGroup");
  json::Value share = form(forms, "ContainerTransferGroup");
  set(share, "entries", json::Value(json::Array{form(forms, "TransferHistoryEntry")}));
  set(org_transfers, "shares", json::Value(json::Array{share}));
  set(transfers, "orgs", json::Value(json::Array{org_transfers}));
  answers["get_transfer_activity"] = transfers;

  json::Value events = form(forms, "ActivityResponse");
  json::Value org_events = form(forms, "OrgActivityGroup");
  json::Value workspace = form(forms, "ContainerActivityGroup");
  set(workspace, "entries", json::Value(json::Array{form(forms, "EventEntry", 1)}));
  set(org_events, "workspaces", json::Value(json::Array{workspace}));
  set(events, "orgs", json::Value(json::Array{org_events}));
  answers["get_grouped_activity_events"] = events;
  return answers;
}

TEST(FrontendInTheShell, ShowsEverySignedInScreen) {
  Shell shell(signed_in_answers());
  ASSERT_TRUE(shell.app);
  // The start redirect takes a signed-in user to the dashboard.
  ASSERT_TRUE(shell.until("location.pathname === '/dashboard' && " + has_text("Syncing...")))
      << "the window shows " << shell.runtime->current_uri("main").value_or("?");
  const std::vector<std::pair<std::string, std::string>> screens = {
      {"dashboard", "Account Details"},
      {"organizations", "Credits Used"},
      {"sync-activity", "a.txt"},
      {"settings", "File System Mount"},
      {"troubleshooting", "Session expires"},
      {"activity", "upload \"a.txt\""},
  };
  for (const auto& [route, text] : screens) {
    // Through the navigation; the activity screen has no entry and is loaded by its address,
    // which the scheme handler answers with the page.
    if (route == "activity") {
      ASSERT_TRUE(shell.runtime->navigate("main", std::string(GtkRuntime::kOrigin) + "/activity"));
    } else {
      ASSERT_TRUE(shell.runtime->run_script(
          "main", "document.querySelector('nav a[href=\"/" + route + "\"]').click(); true"));
    }
    ASSERT_TRUE(shell.until("location.pathname === '/" + route +
                            "' && document.querySelector('[data-screen=\"" + route +
                            "\"]') !== null && " + has_text(text)))
        << route;
    shell.snapshot("frontend_" + route + ".png");
  }
}

}  // namespace
}  // namespace kestro::shell::gtk
