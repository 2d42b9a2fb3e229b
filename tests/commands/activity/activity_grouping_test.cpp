// The two groupings as tables of cases: where each transfer and each event is placed, and the
// order of entries across midnight UTC.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/activity/activity_grouping.h"
#include "commands/sync_activity/transfer_activity.h"

namespace kestro::commands {
namespace {

using Text = std::optional<std::string>;

// Acme (o1, domain "acme") and beta (o2, domain "beta-org"); workspace w1 "Design" of acme,
// w2 "Orphan" without a domain, w3 "Lost" of an unknown domain; shares s1 "By id" (parent o1),
// s2 "By domain" (parent "beta-org"), s3 "Loose" (no parent), s4 "Nowhere" (parent unknown).
struct World {
  OrgLookup orgs{{org("o1", "acme", "Acme"), org("o2", "beta-org", "beta")}};
  std::vector<db::WorkspaceRow> workspaces{workspace("w1", "Design", "acme"),
                                           workspace("w2", "Orphan", std::nullopt),
                                           workspace("w3", "Lost", "gone")};
  std::vector<db::ShareRow> shares{share("s1", "By id", "o1"), share("s2", "By domain", "beta-org"),
                                   share("s3", "Loose", std::nullopt),
                                   share("s4", "Nowhere", "nobody")};

  static db::OrgRow org(std::string id, std::string domain, std::string name) {
    db::OrgRow row;
    row.org_id = std::move(id);
    row.domain = std::move(domain);
    row.name = std::move(name);
    return row;
  }
  static db::WorkspaceRow workspace(std::string id, std::string name, Text domain) {
    db::WorkspaceRow row;
    row.workspace_id = std::move(id);
    row.name = std::move(name);
    row.org_domain = std::move(domain);
    return row;
  }
  static db::ShareRow share(std::string id, std::string title, Text parent_org) {
    db::ShareRow row;
    row.share_id = std::move(id);
    row.title = std::move(title);
    row.parent_org = std::move(parent_org);
    return row;
  }
};

// Every placed entry as "<where>:<entry>", "<where>" being "Org/workspaces/Name",
// "Org/shares/Name", "shared/Name" or "other".
std::vector<std::string> placements(const TransferActivityResponse& r) {
  std::vector<std::string> out;
  for (const OrgTransferGroup& g : r.orgs) {
    for (const auto& c : g.workspaces)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/workspaces/" + c.container_name + ":" + e.file_name);
    for (const auto& c : g.shares)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/shares/" + c.container_name + ":" + e.file_name);
  }
  for (const auto& c : r.shared_with_me)
    for (const auto& e : c.entries) out.push_back("shared/" + c.container_name + ":" + e.file_name);
  return out;
}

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

std::vector<std::string> placements(const ActivityResponse& r) {
  std::vector<std::string> out;
  for (const OrgActivityGroup& g : r.orgs) {
    for (const auto& c : g.workspaces)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/workspaces/" + c.container_name + ":" + *e.event_id);
    for (const auto& c : g.shares)
      for (const auto& e : c.entries)
        out.push_back(g.org_name + "/shares/" + c.container_name + ":" + *e.event_id);
  }
  for (const auto& e : r.other) out.push_back("other:" + *e.event_id);
  return out;
}

TEST(ActivityGroupingTableTest, EachEventLandsWhereItsFirstIdentifierLeads) {
  struct Case {
    Text org;
    Text workspace;
    Text share;
    std::string expected;
    std::vector<std::string> org_groups;  // organisations listed
  };
  const Case cases[] = {
      {"o1", "w1", std::nullopt, "Acme/workspaces/Design", {"Acme"}},
      {std::nullopt, "w1", std::nullopt, "Acme/workspaces/Design", {"Acme"}},
      {"o2", "w1", std::nullopt, "beta/workspaces/Design", {"beta"}},  // the container it names
      {"o1", "w9", std::nullopt, "Acme/workspaces/w9", {"Acme"}},
      {"o9", "w1", std::nullopt, "other", {}},  // no fallback to the workspace
      {std::nullopt, "w2", "s1", "other", {}},  // nor from the workspace to the share
      {std::nullopt, "w3", std::nullopt, "other", {}},
      {std::nullopt, std::nullopt, "s1", "Acme/shares/By id", {"Acme"}},
      {std::nullopt, std::nullopt, "s2", "beta/shares/By domain", {"beta"}},
      {std::nullopt, std::nullopt, "s3", "other", {}},
      {std::nullopt, std::nullopt, "s4", "other", {}},
      {"o1", std::nullopt, "s9", "Acme/shares/s9", {"Acme"}},
      {"o1", std::nullopt, std::nullopt, "other", {"Acme"}},  // listed with empty lists
      {std::nullopt, std::nullopt, std::nullopt, "other", {}},
  };
  const World world;
  for (const Case& c : cases) {
    db::EventEntry e;
    e.event_id = "e";
    e.name = "n";
    e.org_id = c.org;
    e.workspace_id = c.workspace;
    e.share_id = c.share;
    const ActivityResponse r =
        group_activity_events({e}, world.orgs, world.workspaces, world.shares);
    const std::string trace =
        c.org.value_or("-") + " " + c.workspace.value_or("-") + " " + c.share.value_or("-");
    EXPECT_EQ(placements(r), std::vector<std::string>{c.expected + ":e"}) << trace;
    std::vector<std::string> listed;
    for (const auto& g : r.orgs) listed.push_back(g.org_name);
    EXPECT_EQ(listed, c.org_groups) << trace;
  }
}

TEST(ActivityGroupingTableTest, EntriesAcrossMidnightUtcStayNewestFirst) {
  const World world;
  auto event = [](std::string id, Text created) {
    db::EventEntry e;
    e.event_id = std::move(id);
    e.name = "n";
    e.workspace_id = "w1";
    e.created = std::move(created);
    return e;
  };
  const ActivityResponse r = group_activity_events(
      {event("before", "2026-03-12T23:59:59.999999Z"), event("none", std::nullopt),
       event("after", "2026-03-13T00:00:00.000000Z"), event("next", "2026-03-13T00:00:00.000001Z"),
       event("day-before", "2026-03-11T23:59:59.000000Z")},
      world.orgs, world.workspaces, world.shares);
  EXPECT_EQ(placements(r), (std::vector<std::string>{
                               "Acme/workspaces/Design:next", "Acme/workspaces/Design:after",
                               "Acme/workspaces/Design:before", "Acme/workspaces/Design:day-before",
                               "Acme/workspaces/Design:none"}));

  db::TransferHistoryRow late;
  late.file_name = "late";
  late.workspace_id = "w1";
  late.created_at = "2026-03-13T00:00:00.000000Z";
  db::TransferHistoryRow early = late;
  early.file_name = "early";
  early.created_at = "2026-03-12T23:59:59.999999Z";
  // The history comes newest first from the database and keeps that order.
  const std::vector<db::TransferHistoryRow> rows{late, early};
  EXPECT_EQ(
      placements(group_transfers(rows, world.orgs, world.workspaces, world.shares)),
      (std::vector<std::string>{"Acme/workspaces/Design:late", "Acme/workspaces/Design:early"}));
}

TEST(ActivityGroupingTableTest, GroupsAndContainersSortByNameBytes) {
  World world;
  world.workspaces = {World::workspace("a", "beta", "acme"), World::workspace("b", "Alpha", "acme"),
                      World::workspace("c", "alpha", "acme"),
                      World::workspace("d", "Alpha Two", "acme")};
  std::vector<db::EventEntry> events;
  for (const char* id : {"a", "b", "c", "d"}) {
    db::EventEntry e;
    e.event_id = id;
    e.name = "n";
    e.workspace_id = id;
    events.push_back(e);
  }
  const ActivityResponse r =
      group_activity_events(events, world.orgs, world.workspaces, world.shares);
  ASSERT_EQ(r.orgs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& c : r.orgs[0].workspaces) names.push_back(c.container_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha Two", "alpha", "beta"}));
}

}  // namespace
}  // namespace kestro::commands
