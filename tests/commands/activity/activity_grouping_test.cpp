// The activity grouping as tables of cases: where each event is placed, and the order of
// entries across midnight UTC.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/support/grouping_world.h"

namespace kestro::commands {
namespace {

// Each case groups a single event, so its placement cannot depend on other events. The
// organisation is looked at first, then the workspace, then the share, and the first one present
// decides even when it leads nowhere.
TEST(ActivityGroupingTableTest, EachEventLandsWhereItsFirstIdentifierLeads) {
  struct Case {
    Text org;
    Text workspace;
    Text share;
    std::string expected;
    std::vector<std::string> org_groups;  // organisations listed
  };
  // Reading two rows: o2 with w1 puts Design under beta, although w1 alone leads to Acme, because
  // the organisation named by the event wins. w2 with s1 ends in other, although s1 alone would
  // lead to Acme.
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
    // Labels a failure with the three identifiers, using "-" for an absent one, so the failing row
    // can be found in the table.
    const std::string trace =
        c.org.value_or("-") + " " + c.workspace.value_or("-") + " " + c.share.value_or("-");
    // Comparing the whole list also proves that the event is placed exactly once.
    EXPECT_EQ(placements(r), std::vector<std::string>{c.expected + ":e"}) << trace;
    // Checked apart from the placement because the two can differ: an event with only o1 goes to
    // other, yet Acme is still listed.
    std::vector<std::string> listed;
    for (const auto& g : r.orgs) listed.push_back(g.org_name);
    EXPECT_EQ(listed, c.org_groups) << trace;
  }
}

// The times around midnight are one microsecond apart: 23:59:59.999999, then 00:00:00.000000 and
// .000001 on the next day. An order that looked only at the time of day, or dropped the fraction,
// would fail. The event without a time must come last.
TEST(ActivityGroupingTableTest, EntriesAcrossMidnightUtcStayNewestFirst) {
  const World world;
  auto event = [](std::string id, Text created) {
    db::EventEntry e;
    e.event_id = std::move(id);
    e.name = "n";
    // All five events share one workspace, so their order within a single container is what gets
    // tested.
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
  // Copied from late so that both rows keep the same workspace and fall into one container; only
  // the name and the time differ.
  db::TransferHistoryRow early = late;
  early.file_name = "early";
  early.created_at = "2026-03-12T23:59:59.999999Z";
  // The history comes newest first from the database and keeps that order.
  const std::vector<db::TransferHistoryRow> rows{late, early};
  // The rows go in already ordered, so this checks that grouping leaves their order alone, not
  // that it sorts them.
  EXPECT_EQ(
      placements(group_transfers(rows, world.orgs, world.workspaces, world.shares)),
      (std::vector<std::string>{"Acme/workspaces/Design:late", "Acme/workspaces/Design:early"}));
}

// Plain byte order puts capitals before small letters, so "Alpha Two" precedes "alpha", which an
// order that ignores case would turn round. "Alpha" comes before "Alpha Two" because it is a
// prefix of it.
TEST(ActivityGroupingTableTest, GroupsAndContainersSortByNameBytes) {
  World world;
  // Replaces the fixture's own workspaces with four of one organisation, given in an order that
  // differs from the expected one.
  world.workspaces = {World::workspace("a", "beta", "acme"), World::workspace("b", "Alpha", "acme"),
                      World::workspace("c", "alpha", "acme"),
                      World::workspace("d", "Alpha Two", "acme")};
  std::vector<db::EventEntry> events;
  // Each id names both an event and its workspace, so every workspace gets one entry and shows up
  // as a container.
  for (const char* id : {"a", "b", "c", "d"}) {
    db::EventEntry e;
    e.event_id = id;
    e.name = "n";
    e.workspace_id = id;
    events.push_back(e);
  }
  const ActivityResponse r =
      group_activity_events(events, world.orgs, world.workspaces, world.shares);
  // Must hold before orgs[0] is read below.
  ASSERT_EQ(r.orgs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& c : r.orgs[0].workspaces) names.push_back(c.container_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha Two", "alpha", "beta"}));
}

}  // namespace
}  // namespace kestro::commands
