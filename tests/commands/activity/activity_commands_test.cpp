// The activity view, grouped, through the dispatcher on a database a real cycle filled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/activity/activity_grouping.h"
#include "commands/support/grouping_fixture.h"

namespace kestro::commands {
namespace {

using namespace std::chrono_literals;
using testing::sql;

// The seven events cover the placements. e2 and e3 reach Acme through their workspace or share
// alone. e4 names an unknown organisation and goes to other in spite of its workspace, and e5 has
// no container to go into. e6 is 30 minutes old and so precedes e1, which is an hour old.
TEST_F(GroupingTest, AnEmptyWindowIsBackfilledThenGroupedAndCached) {
  event("e1", "o1", "w1", std::nullopt, 1h);
  event("e2", std::nullopt, "w2", std::nullopt, 2h);
  event("e3", std::nullopt, std::nullopt, "s1", 3h);
  event("e4", "unknown", "w1", std::nullopt, 4h);
  event("e5", "o1", std::nullopt, std::nullopt, 5h);
  event("e6", std::nullopt, "w1", std::nullopt, 30min);
  event("old", "o1", "w1", std::nullopt, 4 * 24h);

  testing::CallAnswer answer = call("get_grouped_activity_events");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(
      outline(*answer.value.find("orgs"), "event_id"),
      (std::vector<std::string>{"Acme/workspaces/Archive: e2", "Acme/workspaces/Design: e6 e1",
                                "Acme/shares/Plans shared: e3"}));
  std::vector<std::string> other;
  for (const json::Value& e : answer.value.find("other")->as_array()) {
    other.push_back(e.find("event_id")->as_string());
  }
  EXPECT_EQ(other, (std::vector<std::string>{"e4", "e5"}));
  // Seven events were created but six are stored: the one from four days ago lies outside the
  // window.
  EXPECT_EQ(testing::value(db(), "SELECT COUNT(*) FROM activity_events"), "6");
  EXPECT_TRUE(log_.contains(log::Level::Info, "kestro_desktop_lib::commands::activity",
                            "No local activity events found; backfilling from API"));

  // The count is taken after the first call, so the comparison below shows that the second call
  // sent no search and still gave the same JSON.
  const std::size_t searches = requests_to("/v1.0/events/search/");
  EXPECT_EQ(call("get_grouped_activity_events").json, answer.json);  // from the cache
  EXPECT_EQ(requests_to("/v1.0/events/search/"), searches);
}

// The numbers fit pages of 250. 517 events come as 250, 250 and 17, and the short third page ends
// the paging. 2600 events would need an eleventh page, but the tenth request is the last, which
// leaves 2500. With no events, the first page is already short.
TEST_F(GroupingTest, TheBackfillPagesUntilAShortPageOrTheTenth) {
  struct Case {
    int events;
    std::size_t requests;
    std::size_t grouped;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{517, 3, 517}, Case{2600, 10, 2500}}) {
    SCOPED_TRACE(c.events);
    fake_.account().update([&](testing::AccountData& data) {
      data.events.clear();
      // The events name no organisation, workspace or share, so they all land in other and its
      // size is the number loaded. They lie one second apart, which keeps even the 2600th within
      // the last hour.
      for (int i = 0; i < c.events; ++i) {
        testing::FakeEvent e;
        e.id = "p" + std::to_string(i);
        e.name = "n";
        e.created = ago(std::chrono::seconds(60 + i));
        e.user_id = "u1";
        data.events.push_back(e);
      }
    });
    // The command backfills only when it finds no local events, so the rows of the previous round
    // have to go first.
    sql(db(), "DELETE FROM activity_events");
    // Without this, the search for the "Loaded activity events" line could find the one from an
    // earlier round.
    log_.clear();
    // The fake server's count runs on through all rounds, so each round compares the difference.
    const std::size_t before = requests_to("/v1.0/events/search/");
    const testing::CallAnswer answer = call("get_grouped_activity_events");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(requests_to("/v1.0/events/search/") - before, c.requests);
    EXPECT_EQ(answer.value.find("other")->as_array().size(), c.grouped);
    auto loaded = log_.find(log::Level::Info, "kestro_desktop_lib::commands::activity",
                            "Loaded activity events");
    // Stops here if the line was not logged, since the next line dereferences it.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(testing::LogCapture::field(*loaded, "total_events"), std::to_string(c.grouped));
  }
  // The rows of the last round are still stored, and a further call returns all 2500 of them.
  EXPECT_EQ(call("get_grouped_activity_events").value.find("other")->as_array().size(), 2500u);
}

// The table is empty at the start, so the command has to ask the API and meets the scripted 401.
// The event exists on the server, so the zero rows at the end come from the failure and not from a
// lack of data.
TEST_F(GroupingTest, AFailedSearchFailsTheCommandAndStoresNothing) {
  event("e1", "o1", "w1", std::nullopt, 1h);
  fake_.script("GET", "/v1.0/events/search/", testing::ScriptedAnswer::status(401));
  EXPECT_EQ(call("get_grouped_activity_events").error(),
            "Authentication failed (401 Unauthorized)");
  EXPECT_EQ(testing::value(db(), "SELECT COUNT(*) FROM activity_events"), "0");
}

TEST_F(GroupingTest, AcknowledgingAnEvent) {
  event("e1", "o1", "w1", std::nullopt, 1h);
  EXPECT_EQ(call("acknowledge_activity_event", R"({"eventId":"e1"})").json, "null");
  // Only the start is compared, because the message goes on with the request's URL.
  EXPECT_THAT(call("acknowledge_activity_event", R"({"eventId":"nope"})").error(),
              ::testing::StartsWith("Event acknowledge failed with status 404 Not Found (url="));
  // The logout must succeed for the next three checks to mean anything. Event e1 was acknowledged
  // a moment ago, so its refusal now can only come from the missing login.
  ASSERT_EQ(call("logout").json, "null");
  EXPECT_EQ(call("acknowledge_activity_event", R"({"eventId":"e1"})").error(), "Not logged in");
  EXPECT_EQ(call("get_grouped_activity_events").error(), "Not logged in");
  EXPECT_EQ(call("get_transfer_activity").error(), "Not logged in");
}

// Calls the grouping directly, with rows made by hand, to get cases such as an event without a
// creation time.
TEST(ActivityGroupingTest, EntriesNewestFirstAndTheRulesDoNotFallBack) {
  db::OrgRow acme;
  acme.org_id = "o1";
  acme.domain = "acme";
  acme.name = "Acme";
  OrgLookup orgs({acme});
  std::vector<db::WorkspaceRow> workspaces(1);
  workspaces[0].workspace_id = "w1";
  workspaces[0].name = "Design";
  // The workspace is tied to its organisation by domain, not by id. That is how events b and c,
  // which carry only w1, still arrive under Acme.
  workspaces[0].org_domain = "acme";
  // The arguments are id, creation time, organisation and workspace; the share is left unset in
  // every event here.
  auto e = [](std::string id, std::optional<std::string> created, std::optional<std::string> org,
              std::optional<std::string> ws) {
    db::EventEntry entry;
    entry.event_id = std::move(id);
    entry.name = "n";
    entry.created = std::move(created);
    entry.org_id = std::move(org);
    entry.workspace_id = std::move(ws);
    return entry;
  };
  // a, b and c belong to Design. d names the unknown organisation o9 and is not rescued by its
  // workspace w1. f has a known organisation but an unknown workspace, and g names nothing.
  ActivityResponse response = group_activity_events(
      {e("a", "2026-03-12T10:00:00.000000Z", "o1", "w1"), e("b", std::nullopt, std::nullopt, "w1"),
       e("c", "2026-03-13T08:00:00.000000Z", std::nullopt, "w1"), e("d", std::nullopt, "o9", "w1"),
       e("f", "2026-03-11T00:00:00.000000Z", "o1", "w9"),
       e("g", "2026-03-14T00:00:00.000000Z", std::nullopt, std::nullopt)},
      orgs, workspaces, {});
  ASSERT_EQ(response.orgs.size(), 1u);
  ASSERT_EQ(response.orgs[0].workspaces.size(), 2u);
  const ContainerActivityGroup& design = response.orgs[0].workspaces[0];
  EXPECT_EQ(design.container_name, "Design");
  std::vector<std::string> ids;
  for (const auto& entry : design.entries) ids.push_back(*entry.event_id);
  // c is from the 13th, a from the 12th, and b has no time, so it comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // An unknown workspace under a known organisation still gets its own container, with the id
  // standing in for the name.
  EXPECT_EQ(response.orgs[0].workspaces[1].container_name, "w9");
  ids.clear();
  for (const auto& entry : response.other) ids.push_back(*entry.event_id);
  // The same order holds in other: g has a time and comes before d, which has none.
  EXPECT_EQ(ids, (std::vector<std::string>{"g", "d"}));
}

}  // namespace
}  // namespace kestro::commands
