// The transfer grouping as a table of cases: where each transfer is placed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/support/grouping_world.h"

namespace kestro::commands {
namespace {

TEST(TransferGroupingTableTest, EachTransferLandsWhereItsContainerLeads) {
  struct Case {
    Text workspace;
    Text share;
    std::string expected;  // empty: left out
  };
  const Case cases[] = {
      {"w1", std::nullopt, "Acme/workspaces/Design"},
      {"w2", std::nullopt, ""},  // workspace without an organisation domain
      {"w3", std::nullopt, ""},  // domain of no known organisation
      {"w9", std::nullopt, ""},  // workspace not stored
      {std::nullopt, "s1", "Acme/shares/By id"},
      {std::nullopt, "s2", "beta/shares/By domain"},
      {std::nullopt, "s3", "shared/Loose"},
      {std::nullopt, "s4", ""},
      {std::nullopt, "s9", "shared/s9"},       // share not stored: its identifier names it
      {"w1", "s3", "Acme/workspaces/Design"},  // the workspace decides
      {std::nullopt, std::nullopt, ""},
  };
  const World world;
  for (const Case& c : cases) {
    db::TransferHistoryRow row;
    row.file_name = "f";
    row.workspace_id = c.workspace;
    row.share_id = c.share;
    const std::vector<db::TransferHistoryRow> rows{row};
    const auto placed =
        placements(group_transfers(rows, world.orgs, world.workspaces, world.shares));
    const std::vector<std::string> expected = c.expected.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{c.expected + ":f"};
    EXPECT_EQ(placed, expected) << c.workspace.value_or("-") << " " << c.share.value_or("-");
  }
}

}  // namespace
}  // namespace kestro::commands
