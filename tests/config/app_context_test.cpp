// The application context: its values, the plugin settings built from the settings of the
// build, the default window icon, the dedicated builder thread, and the process entry that
// reports the version from it or stops on a malformed setting.
#include "config/app_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/app_context_thread.h"
#include "config/build_settings.h"
#include "config/run_program.h"
#include "config/scoped_env.h"
#include "core/json/writer.h"
#include "lib/desktop_process.h"
#include "support/files/temp_dir.h"

namespace kestro::config {
namespace testing {
const AssetTableData& fixture_frontend_assets();
}  // namespace testing
namespace {

using ::testing::HasSubstr;

const Settings kSettings{"https://api.kestro.io/",
                         "https://app.kestro.io/",
                         "kestro.io",
                         "kestro.dev",
                         "updates.kestro.io",
                         kUpdaterPubkey,
                         kBugsnagApiKey,
                         kBugsnagNotifyUrl,
                         kProductUrl};

AppContext context_with(const Settings& settings) {
  auto context =
      build_app_context(FrontendAssetTable(testing::fixture_frontend_assets()), settings);
  EXPECT_TRUE(context) << context.error().message();
  return std::move(*context);
}

std::string json_text(const json::Value& value) {
  json::Writer w;
  w.value(value);
  return w.take();
}

TEST(AppContextTest, IdentityPackageAndBundleAreTheCompiledValues) {
  const AppContext context = context_with(kSettings);
  const AppConfig& c = context.config();
  EXPECT_EQ(c.identity.product_name, "Kestro");
  EXPECT_EQ(c.identity.version, "0.3.3");
  EXPECT_EQ(c.identity.identifier, "kestro.desktop");

  const PackageMetadata& p = context.package();
  EXPECT_EQ(p.name, "Kestro");
  EXPECT_EQ(p.version, (SemanticVersion{0, 3, 3, "", ""}));
  EXPECT_EQ(p.authors, "you");
  EXPECT_THAT(p.description, HasSubstr("desktop sync app"));
  EXPECT_EQ(p.executable_name, "kestro-desktop");

  EXPECT_EQ(c.build.frontend_dist, "../build");
  EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.minimum_system_version, "10.13");
  EXPECT_FALSE(c.security.content_security_policy);
  EXPECT_EQ(context.assets().size(), testing::fixture_frontend_assets().entry_count);
  EXPECT_EQ(context.capabilities().allowed().size(), 144u);
}

TEST(AppContextTest, TheOneWindowIsMainHiddenAt800By600) {
  const AppContext context = context_with(kSettings);
  ASSERT_EQ(context.config().windows.size(), 1u);
  const WindowSettings* w = context.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Kestro");
  EXPECT_EQ(w->width, 800.0);
  EXPECT_EQ(w->height, 600.0);
  EXPECT_TRUE(w->create);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->x || w->y || w->center || w->min_width || w->max_width);
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable && w->decorations);
  EXPECT_TRUE(w->focus && w->drag_drop_enabled && w->javascript_enabled);
  EXPECT_FALSE(w->fullscreen || w->transparent || w->always_on_top || w->incognito ||
               w->zoom_hotkeys_enabled || w->browser_extensions_enabled);
  EXPECT_EQ(context.window("settings"), nullptr);
}

TEST(AppContextTest, PluginSettingsCarryTheSchemeTheEndpointAndTheKey) {
  const AppContext context = context_with(kSettings);
  EXPECT_EQ(
      json_text(context.config().plugins),
      std::string(R"({"deep-link":{"desktop":{"schemes":["kestro"]}},)") +
          R"("updater":{"endpoints":["https://updates.kestro.io/desktop/{{target}}-{{arch}}.json"],)" +
          R"("pubkey":")" + kUpdaterPubkey + R"("}})");

  Settings staging = kSettings;
  staging.update_manifest_host = "127.0.0.1:8443";
  const AppContext other = context_with(staging);
  const json::Value* endpoints = other.config().plugins.find("updater")->find("endpoints");
  ASSERT_NE(endpoints, nullptr);
  EXPECT_EQ(endpoints->as_array().at(0).as_string(),
            "https://127.0.0.1:8443/desktop/{{target}}-{{arch}}.json");
}

TEST(AppContextTest, TheDefaultWindowIconIsThe32By32BundleIconsPixels) {
  const AppContext context = context_with(kSettings);
  const WindowIcon& icon = context.default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = icon.rgba.data() + (y * 32 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);                 // the rounded corner is transparent
  const std::vector<int> stem = pixel(10, 16);  // on the letter's stem: white
  EXPECT_EQ(stem, (std::vector<int>{255, 255, 255, 255}));
  const std::vector<int> field = pixel(26, 16);  // beside the letter: opaque blue
  EXPECT_EQ(field[3], 255);
  EXPECT_GT(field[2], field[0]);
}

TEST(AppContextTest, TheDedicatedThreadHandsTheContextBack) {
  testing::ScopedEnv env("KESTRO_WEB_DOMAIN", nullptr);
  ContextOutcome outcome =
      build_context_on_dedicated_thread(FrontendAssetTable(testing::fixture_frontend_assets()));
  ASSERT_TRUE(std::holds_alternative<AppContext>(outcome));
  EXPECT_EQ(std::get<AppContext>(outcome).package().version.to_string(), "0.3.3");
  EXPECT_EQ(kContextThreadStackSize, 8388608u);
}

TEST(AppContextTest, AMalformedSettingFailsTheBuildNamingTheSetting) {
  testing::ScopedEnv env("KESTRO_WEB_DOMAIN", "not a domain");
  ContextOutcome outcome =
      build_context_on_dedicated_thread(FrontendAssetTable(testing::fixture_frontend_assets()));
  const auto* failed = std::get_if<ContextBuildFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_THAT(failed->error.message(),
              HasSubstr("Unusable web domain from the environment variable KESTRO_WEB_DOMAIN"));
}

// The program's environment in a test: a home and runtime folder of its own (so that it never
// hands over to another instance on this machine), every address on this machine, no display,
// and `extra` on top.
std::vector<std::pair<std::string, std::string>> program_environment(
    const kestro::testing::TempDir& home,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> variables =
      lib::testing::desktop_variables(home.path(), lib::testing::kRefusingUrl, home / "fp");
  variables["DISPLAY"] = "";
  variables["WAYLAND_DISPLAY"] = "";
  for (const auto& [name, value] : extra) variables[name] = value;
  return {variables.begin(), variables.end()};
}

TEST(AppContextTest, TheProgramBuildsItsContextBeforeItStartsTheWindowSystem) {
  // Without a display the program gets past its context (empty settings fall back to the
  // build's values) and stops where the window system would start.
  kestro::testing::TempDir home;
  const testing::ProgramResult run = testing::run_program(
      {KESTRO_DESKTOP_EXE},
      program_environment(home, {{"KESTRO_WEB_DOMAIN", ""}, {"KESTRO_UPDATER_PUBKEY", ""}}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Cannot start the window system"));
  EXPECT_THAT(run.err, Not(HasSubstr("panicked")));
}

TEST(AppContextTest, TheProgramStopsWithStatus101OnAMalformedSetting) {
  kestro::testing::TempDir home;
  const testing::ProgramResult run = testing::run_program(
      {KESTRO_DESKTOP_EXE},
      program_environment(home, {{"KESTRO_UPDATE_MANIFEST_HOST", "bad host/x"}}));
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Unusable update-manifest host from the environment variable "
                                 "KESTRO_UPDATE_MANIFEST_HOST: \"bad host/x\" is not a host name\n"
                                 "The generated context panicked during creation\n"));
}

}  // namespace
}  // namespace kestro::config
