// The application information and log-level commands through the dispatcher.
#include "commands/app_info/app_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/support/command_fixture.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "logging/logging.h"

namespace kestro::commands {
namespace {

// Adds a way to read the settings file straight from disk, so a test can check what was really
// saved and not only what the commands answer.
class AppInfoTest : public testing::CommandFixture {
 protected:
  // Gives an empty string when the file does not exist, since a stream that failed to open has
  // nothing to copy.
  std::string settings_file() const {
    std::ifstream file(home_ / "data" / "settings.json");
    std::ostringstream buffer;
    buffer << file.rdbuf();
    return std::move(buffer).str();
  }
};

// Reading the level must not save the default as a side effect, which the missing file shows.
TEST_F(AppInfoTest, TheLogLevelIsInfoUntilOneIsSavedAndWritesNothing) {
  EXPECT_EQ(call("get_log_level").json, "\"info\"");
  EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "settings.json"));
}

// Names are compared exactly: case is not folded, and the leading space in " info" is not trimmed.
// The refused text is repeated in the error as it was given.
TEST_F(AppInfoTest, OnlyTheFiveLowerCaseNamesAreAccepted) {
  for (const std::string level : {"DEBUG", "Debug", "verbose", "", " info"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(call("set_log_level", R"({"level":")" + level + "\"}").error(),
              "Invalid log level: " + level + ". Must be one of: trace, debug, info, warn, error");
  }
  // None of the refused names may have changed the level.
  EXPECT_EQ(call("get_log_level").json, "\"info\"");
}

// The name is valid, so this gets past the name check and fails at applying. The missing file
// shows that a level which did not take effect is not left behind for later.
TEST_F(AppInfoTest, ALevelThatCannotBeAppliedIsNotSaved) {
  EXPECT_EQ(call("set_log_level", R"({"level":"debug"})").error(), "Failed to reload log filter");
  EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "settings.json"));
}

TEST_F(AppInfoTest, ASetLevelIsAppliedAndSaved) {
  auto installed = logging::install_logging(home_ / "logs");
  ASSERT_TRUE(installed) << installed.error().message();
  // The fixture's state holds no log filter; this one holds the installed logger's.
  state_ = std::make_shared<state::AppState>((*installed)->handle(), clock_);
  // The handle in use belongs to the earlier state, so it is dropped and a new one is given to the
  // shell. Otherwise the command would still meet a state without a log filter.
  app_.reset();
  shell().manage(std::make_shared<app::AppHandle>(app()));

  EXPECT_EQ(call("set_log_level", R"({"level":"debug"})").json, "null");
  EXPECT_EQ(call("get_log_level").json, "\"debug\"");
  auto saved = json::parse(settings_file());
  ASSERT_TRUE(saved);
  // The level is stored as an object with a level member and not as a bare string, a shape that
  // the next test depends on.
  EXPECT_EQ(json::write_value(*saved->find("log_level")), R"({"level":"debug"})");
  // The chosen level applies to the application's own targets; other components stay above debug.
  EXPECT_TRUE((*installed)->handle()->enabled(log::Level::Debug, "kestro_desktop_lib::sync"));
  EXPECT_FALSE((*installed)->handle()->enabled(log::Level::Debug, "other_component"));
  (*installed)->uninstall();
}

TEST_F(AppInfoTest, ASavedLevelIsAnsweredAsSavedAndABrokenOneFails) {
  // Writes to the store directly, because set_log_level would refuse these values.
  auto store = stores_->open("settings.json");
  ASSERT_TRUE(store);
  json::Value loud = json::Value::object();
  loud.add("level", "LOUD");
  (*store)->set("log_level", loud);
  // Reading does not check the name against the five allowed ones, so a saved "LOUD" comes back
  // unchanged.
  EXPECT_EQ(call("get_log_level").json, "\"LOUD\"");
  json::Value broken = json::Value::object();
  broken.add("other", "x");
  (*store)->set("log_level", broken);
  // A saved value without a level member is an error and does not fall back to "info", which is
  // the answer only when nothing is saved.
  EXPECT_EQ(call("get_log_level").error(), "Failed to parse log level");
}

TEST_F(AppInfoTest, AddressesVersionAndLogFolder) {
  const testing::CallAnswer home = call("get_home_url");
  ASSERT_TRUE(home.value.is_string());
  EXPECT_THAT(home.value.as_string(), ::testing::StartsWith("https://"));
  EXPECT_THAT(home.value.as_string(), ::testing::EndsWith("/"));

  // The pattern fixes the domain as the first label and the path at the end, and leaves the host
  // between them open.
  EXPECT_THAT(call("get_org_settings_url", R"({"domain":"acme"})").value.as_string(),
              ::testing::MatchesRegex("https://acme\\.[a-z0-9.-]+/settings/organization"));
  EXPECT_EQ(call("get_current_version").json, "\"1.2.3\"");
  EXPECT_EQ(call("get_log_directory").value,
            json::Value((home_ / "Library" / "Logs" / "kestro.desktop").string()));
}

// Characters that would end or split the host part of a URL must come out percent-encoded: "/" as
// %2F, "?" as %3F, "#" as %23 and "@" as %40. Dots and hyphens pass unchanged.
TEST(OrgSettingsUrlTest, ADomainThatIsNotDnsLabelsCannotLeaveTheHost) {
  const std::string suffix = org_settings_url("x").substr(std::string("https://x").size());
  const std::pair<std::string, std::string> cases[] = {
      {"acme", "acme"}, {"my-org.eu", "my-org.eu"},   {"evil.com/path?", "evil.com%2Fpath%3F"},
      {"a b", "a%20b"}, {"evil.com#", "evil.com%23"}, {"user@host", "user%40host"},
      {"", ""},
  };
  for (const auto& [domain, host] : cases) {
    EXPECT_EQ(org_settings_url(domain), "https://" + host + suffix) << domain;
  }
}

}  // namespace
}  // namespace kestro::commands
