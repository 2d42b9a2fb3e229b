// The built frontend in the real shell (ctest runs this binary under xvfb-run): the window
// loads the embedded bundle, the start redirect reaches the sign-in screen through the real
// bridge, a click starts the sign-in, an event pushed from C++ reaches the screen, and the
// theme toggle writes "settings.json" through the store plugin. Screenshots of the sign-in
// screen go to the test's output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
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

struct Shell {
  testing::TempDir data;
  std::shared_ptr<GtkRuntime> runtime;
  std::optional<App> app;
  std::mutex mutex;
  std::vector<std::string> commands;

  Shell() {
    auto context = config::build_app_context(
        config::FrontendAssetTable(config::embedded_frontend_assets()));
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
      if (call.command == "get_login_state") {
        call.responder.resolve(json::Value("LoggedOut"));
        return true;
      }
      if (call.command == "start_login") {
        call.responder.resolve(json::Value());
        return true;
      }
      return false;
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
  return "document.body.innerText.includes(" + json::write_value(json::Value(std::string(text))) + ")";
}

TEST(FrontendInTheShell, OpensOnTheSignInScreenAndTalksToTheApplication) {
  Shell shell;
  ASSERT_TRUE(shell.app);
  ASSERT_TRUE(shell.until("location.pathname === '/login' && " + has_text("Sign in to Kestro")))
      << "the window shows " << shell.runtime->current_uri("main").value_or("?");
  EXPECT_TRUE(shell.called("get_login_state"));
  EXPECT_EQ(*shell.runtime->run_script("main", "window.__KESTRO_BRIDGE__.os.platform"), "\"linux\"");
  shell.snapshot("frontend_sign_in.png");

  // Sign-In: the browser sign-in starts and the screen waits for it.
  ASSERT_TRUE(shell.runtime->run_script(
      "main", "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Sign-In').click(); true"));
  ASSERT_TRUE(shell.until(has_text("Waiting for browser authentication...")));
  EXPECT_TRUE(shell.called("start_login"));

  // A failed browser sign-in arrives as an event with its text.
  ASSERT_TRUE(shell.app->emit("auth-error", json::Value("Authorization denied: access_denied")));
  ASSERT_TRUE(shell.until(has_text("Authorization denied: access_denied") + " && " + has_text("Sign-In")));
  shell.snapshot("frontend_sign_in_error.png");

  // The theme toggle stores its preference beside the application's keys.
  ASSERT_TRUE(shell.runtime->run_script("main", "document.querySelector('[data-theme-toggle]').click(); true"));
  ASSERT_TRUE(shell.until("document.querySelector('[data-theme-toggle]').getAttribute('aria-label') === 'Theme: Light'"));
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

}  // namespace
}  // namespace kestro::shell::gtk
