// The transfer history, grouped, through the dispatcher on a database a real cycle filled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/support/grouping_fixture.h"

namespace kestro::commands {
namespace {

using namespace std::chrono_literals;
using testing::sql;

TEST_F(GroupingTest, TransfersUnderTheirOrganisationsAndSharedWithMe) {
  transfer("old.txt", "w1", std::nullopt, 8 * 24h);
  transfer("a.txt", "w1", std::nullopt, 3h);
  transfer("b.txt", "w1", std::nullopt, 1h);
  transfer("c.txt", "w2", std::nullopt, 2h);
  transfer("gone-ws.txt", "w9", std::nullopt, 1h);
  transfer("s1.txt", std::nullopt, "s1", 1h);
  transfer("s2.txt", std::nullopt, "s2", 1h);
  transfer("missing.txt", std::nullopt, "s9", 1h);
  transfer("both.txt", "w2", "s2", 1h);
  transfer("none.txt", std::nullopt, std::nullopt, 1h);

  testing::CallAnswer answer = call("get_transfer_activity");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(outline(*answer.value.find("orgs"), "file_name"),
            (std::vector<std::string>{"Acme/workspaces/Archive: both.txt c.txt",
                                      "Acme/workspaces/Design: b.txt a.txt",
                                      "Acme/shares/Plans shared: s1.txt"}));
  std::vector<std::string> shared;
  for (const json::Value& c : answer.value.find("shared_with_me")->as_array()) {
    shared.push_back(c.find("container_id")->as_string() + "=" +
                     c.find("container_name")->as_string());
  }
  EXPECT_EQ(shared, (std::vector<std::string>{"s2=Loose", "s9=s9"}));
  EXPECT_EQ(
      testing::value(db(), "SELECT COUNT(*) FROM transfer_history WHERE file_name = 'old.txt'"),
      "0");

  // A parent organisation named by its domain; one naming nobody leaves the entry out.
  sql(db(), "UPDATE shares SET parent_org = 'beta-org' WHERE share_id = 's2'");
  sql(db(), "UPDATE shares SET parent_org = 'nobody' WHERE share_id = 's1'");
  answer = call("get_transfer_activity");
  EXPECT_EQ(outline(*answer.value.find("orgs"), "file_name"),
            (std::vector<std::string>{"Acme/workspaces/Archive: both.txt c.txt",
                                      "Acme/workspaces/Design: b.txt a.txt",
                                      "beta/shares/Loose: s2.txt"}));
}

TEST_F(GroupingTest, NoTransfersIsTwoEmptyLists) {
  EXPECT_EQ(call("get_transfer_activity").json, R"({"orgs":[],"shared_with_me":[]})");
}

}  // namespace
}  // namespace kestro::commands
