// The dispatcher as the page meets it: names matched exactly, the argument errors' texts, the
// missing application state, and where the bodies run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands/dispatch/command_table.h"
#include "commands/interface/command_args.h"
#include "commands/interface/shell_commands.h"
#include "commands/support/command_fixture.h"

namespace kestro::commands {
namespace {

// Calls commands by name as the page does and compares the answers word for word, since the error
// texts are part of what the page sees. A call passes through the name lookup, then the reading of
// its arguments, then the body, and the tests stop it at each of these stages in turn. The fixture
// supplies an application with its state; one test builds a second application without it to reach
// the refusal. The table and the key conversion are checked directly, without the fixture.
class DispatcherTest : public testing::CommandFixture {};

TEST(CommandTableTest, HoldsTheThirtyFourCommandsOnceEachWithFourteenInline) {
  // insert() reports whether the name was new, so a duplicate is caught here and the size of the
  // set equals the number of table entries.
  std::set<std::string_view> names;
  int inline_count = 0;
  int plain_count = 0;
  for (const CommandSpec& entry : command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    // Counted over the entire table, so a command that moves between the main thread and a task
    // has to be changed here as well: 15 of the 35 run inline, the other 20 do not.
    inline_count += entry.runs == Runs::kInline ? 1 : 0;
    // It waits for the file manager's start, which never happens on the main thread.
    if (entry.name == "reveal_path") {
      EXPECT_EQ(entry.runs, Runs::kTask);
    }
    plain_count += entry.answer == AnswerKind::kPlain ? 1 : 0;
  }
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(inline_count, 15);
  EXPECT_EQ(plain_count, 6);
  // Pins both ends of the table; a command appended after the last one fails here.
  EXPECT_EQ(command_table().front().name, "get_login_state");
  EXPECT_EQ(command_table().back().name, "submit_error_report");
}

TEST(CommandArgsTest, KeysAreTheCamelCaseFormsOfTheNames) {
  // Each underscore goes and the letter after it becomes a capital: "container_type" gives
  // "containerType". A name without an underscore stays as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"callback_url", "callbackUrl"},
      {"event_id", "eventId"},
      {"container_type", "containerType"},
      {"container_id", "containerId"},
      {"parent_id", "parentId"},
      {"org_id", "orgId"},
      {"level", "level"},
      {"paused", "paused"}};
  for (const auto& [name, key] : cases) EXPECT_EQ(argument_key(name), key);
}

TEST_F(DispatcherTest, ANameThatIsNotExactlyACommandIsNotFound) {
  // Covers a change of case, a blank on either side, a mere prefix of a real command and the empty
  // name. The last gives "Command  not found", with two blanks.
  for (const std::string name : {"Logout", "logout ", " logout", "LOGOUT", "log", ""}) {
    const testing::CallAnswer answer = call(name);
    // An unknown name must still be answered; otherwise the page would wait for good.
    ASSERT_TRUE(answer.answered) << name;
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, ArgumentErrorsAreAnsweredBeforeTheBodyRuns) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // A missing key and a null value are different errors, and a snake_case key counts as missing.
  // Numbers and strings are not converted to booleans: 1 and "true" are both refused for `paused`.
  // Arguments are checked in a fixed order and the first problem is reported, so open_local_folder
  // with only containerType complains about containerId, and about parentId once containerId is
  // there.
  const Case cases[] = {
      {"complete_login", "",
       "invalid args `callbackUrl` for command `complete_login`: command complete_login missing "
       "required key callbackUrl"},
      {"complete_login", R"({"callback_url":"kestro://callback?code=a&state=b"})",
       "invalid args `callbackUrl` for command `complete_login`: command complete_login missing "
       "required key callbackUrl"},
      {"complete_login", R"({"callbackUrl":null})",
       "invalid args `callbackUrl` for command `complete_login`: invalid type: null, expected a "
       "string"},
      {"complete_login", R"({"callbackUrl":7})",
       "invalid args `callbackUrl` for command `complete_login`: invalid type: integer `7`, "
       "expected a string"},
      {"set_log_level", R"({"level":1.5})",
       "invalid args `level` for command `set_log_level`: invalid type: floating point `1.5`, "
       "expected a string"},
      {"set_log_level", R"({"level":true})",
       "invalid args `level` for command `set_log_level`: invalid type: boolean `true`, expected "
       "a string"},
      {"get_org_settings_url", R"({})",
       "invalid args `domain` for command `get_org_settings_url`: command get_org_settings_url "
       "missing required key domain"},
      {"acknowledge_activity_event", R"({"eventId":["e1"]})",
       "invalid args `eventId` for command `acknowledge_activity_event`: invalid type: sequence, "
       "expected a string"},
      {"open_local_folder", R"({"containerType":"workspace"})",
       "invalid args `containerId` for command `open_local_folder`: command open_local_folder "
       "missing required key containerId"},
      {"open_local_folder", R"({"containerType":"workspace","containerId":"w1"})",
       "invalid args `parentId` for command `open_local_folder`: command open_local_folder "
       "missing required key parentId"},
      {"reveal_path", R"({"path":{"p":1}})",
       "invalid args `path` for command `reveal_path`: invalid type: map, expected a string"},
      {"refresh_org_credits", R"({"org_id":"o1"})",
       "invalid args `orgId` for command `refresh_org_credits`: command refresh_org_credits "
       "missing required key orgId"},
      {"set_org_paused", R"({"orgId":"o1","paused":"true"})",
       "invalid args `paused` for command `set_org_paused`: invalid type: string \"true\", "
       "expected a boolean"},
      {"set_org_paused", R"({"orgId":"o1","paused":1})",
       "invalid args `paused` for command `set_org_paused`: invalid type: integer `1`, expected "
       "a boolean"},
      {"set_org_paused", R"({"paused":true})",
       "invalid args `orgId` for command `set_org_paused`: command set_org_paused missing "
       "required key orgId"},
      {"submit_error_report", R"({"description":null})",
       "invalid args `description` for command `submit_error_report`: invalid type: null, "
       "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const testing::CallAnswer answer = call(c.command, c.args);
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), c.error);
  }
  // The fake service saw no request, so none of the refused calls got as far as talking to it.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(DispatcherTest, KeysACommandDoesNotReadAreIgnored) {
  // The number under "level" would be a type error for set_log_level; here the key is not read, so
  // its type does not matter.
  EXPECT_EQ(call("get_login_state", R"({"callbackUrl":"x","level":3})").json, "\"LoggedOut\"");
  EXPECT_EQ(call("get_org_settings_url", R"({"domain":"acme","extra":null})").value.is_string(),
            true);
}

TEST_F(DispatcherTest, WithoutTheApplicationStateACommandIsRefusedNamingIt) {
  // Built on the same runtime with the same dispatcher, but nothing is managed, so looking up the
  // state has to fail.
  auto built = shell::AppBuilder(runtime_, shell::PackageInfo{})
                   .invoke_handler(dispatch_command)
                   .build({shell::WindowConfig{}});
  ASSERT_TRUE(built);
  // Goes through the runtime directly, as this application is not the one the fixture set up.
  const testing::CallAnswer answer = runtime_->call("get_login_state");
  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  // The text must name both the missing parameter and the command that wanted it.
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("`state`"));
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("`get_login_state`"));
}

TEST_F(DispatcherTest, ShellSuppliedBodiesAnswerThroughTheirSlots) {
  // Before any bodies are managed, the commands exist in the table but answer that they are not
  // available.
  EXPECT_EQ(call("install_update").error(), "install_update is not available");
  EXPECT_EQ(call("get_update_check_state").error(), "get_update_check_state is not available");
  ShellCommandBodies bodies;
  // Captured by reference below, like `reported`, so both must live until the last call of this
  // test.
  UpdateCheckRecord checks;
  bodies.update_check_state = [&](const CommandContext&) { return checks.last(); };
  bodies.check_for_update = [](const CommandContext&) -> Result<std::optional<UpdateInfo>> {
    return UpdateInfo{"1.0.0", std::nullopt, std::string("2026-01-01")};
  };
  bodies.install_update = [](const CommandContext&) -> Status { return fail("Update failed"); };
  std::string reported;
  bodies.submit_error_report = [&](const CommandContext&, const std::string& text) -> Status {
    reported = text;
    return {};
  };
  // make_shared copies the struct, so a slot filled after this line would not be seen by the
  // commands.
  shell().manage(std::make_shared<ShellCommandBodies>(bodies));

  testing::CallAnswer update = call("check_for_update");
  EXPECT_TRUE(update.ok);
  // An absent body is written as null and not left out, so the page finds all three keys.
  EXPECT_EQ(update.json, R"({"version":"1.0.0","body":null,"date":"2026-01-01"})");
  // The last check's outcome: none before the first, then the latest one.
  EXPECT_EQ(call("get_update_check_state").json, "null");
  // The record is fed by hand: the check_for_update body above does not touch it, which is why the
  // state was still null after that call.
  checks.failed("tcp connect error: Connection refused");
  EXPECT_EQ(call("get_update_check_state").json,
            R"({"update":null,"error":"tcp connect error: Connection refused"})");
  checks.succeeded(UpdateInfo{"1.0.0", std::nullopt, std::nullopt});
  // A success replaces the earlier failure as a whole, and the error returns to null.
  EXPECT_EQ(call("get_update_check_state").json,
            R"({"update":{"version":"1.0.0","body":null,"date":null},"error":null})");
  EXPECT_EQ(call("install_update").error(), "Update failed");
  testing::CallAnswer report = call("submit_error_report", R"({"description":"it broke"})");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.json, "null");
  // The text arrives under the key "description" and reaches the body unchanged.
  EXPECT_EQ(reported, "it broke");
}

}  // namespace
}  // namespace kestro::commands
