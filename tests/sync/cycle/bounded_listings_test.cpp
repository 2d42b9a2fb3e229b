// A folder whose listing never ends or never stops growing, in a cycle over the fake service:
// each fails at the request's bounds (shortened here), alone, and the cycle ends with every
// other container mirrored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cycle_fixture.h"
#include "support/fake_kestro/streamed_body.h"

namespace kestro::sync::testing {
namespace {

using kestro::testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr std::string_view kSyncLog = "kestro_desktop_lib::sync";
constexpr std::string_view kNodeSync = "kestro_desktop_lib::sync::node_sync";

class BoundedListingsTest : public CycleFixture {
 protected:
  BoundedListingsTest() {
    api_limits_.time_limit = 2s;
    api_limits_.max_answer_bytes = 1024 * 1024;
  }

  static std::string listing(const std::string& container, const std::string& folder) {
    return "/v1.0/workspace/" + container + "/storage/" + folder + "/list";
  }
};

TEST_F(BoundedListingsTest, AFolderThatDripsOrFloodsFailsAloneAndTheCycleEnds) {
  add_org("o1");
  for (const char* id : {"w1", "w2", "w3"}) add_workspace(id, "o1");
  add_node("w1", "w1-slow", "", "slow", true);
  add_node("w1", "w1-a", "", "a.txt", false);
  add_node("w2", "w2-big", "", "big", true);
  add_node("w3", "w3-c", "", "c.txt", false);

  // A listing that sends a byte every 100 ms (the stall limit never sees it), and one of 50 MB
  // of blanks inside valid JSON.
  FakeResponse drip = FakeResponse::json("");
  drip.streamed = kestro::testing::dripped(std::string(1000, ' ') + R"({"result":true})", 100ms);
  fake_.script("GET", listing("w1", "w1-slow"), ScriptedAnswer::answer(drip).forever());
  FakeResponse flood = FakeResponse::json("");
  flood.content_type = "application/octet-stream";
  flood.streamed = kestro::testing::padded(R"({"result":true,)", 50'000'000, R"("nodes":[]})",
                                           /*announced=*/false);
  fake_.script("GET", listing("w2", "w2-big"), ScriptedAnswer::answer(flood).forever());

  run_cycle();

  EXPECT_TRUE(log_.contains(log::Level::Info, kSyncLog, "Sync cycle completed")) << log_.dump();
  EXPECT_THAT(column("SELECT file_id FROM workspace_files"),
              ::testing::IsSupersetOf({"w1-a", "w3-c"}));
  std::vector<std::string> failures;
  for (const auto& event : log_.all(log::Level::Warn, kNodeSync, "Failed to fetch folder")) {
    failures.push_back(log_.field(event, "folder_id").value_or("") + ": " +
                       log_.field(event, "error").value_or(""));
  }
  ASSERT_EQ(failures.size(), 2u) << log_.dump();
  EXPECT_THAT(failures, UnorderedElementsAre(HasSubstr("w1-slow: "), HasSubstr("w2-big: ")));
  for (const std::string& failure : failures) {
    if (failure.starts_with("w1-slow")) {
      EXPECT_THAT(failure, HasSubstr("timed out"));
    }
    if (failure.starts_with("w2-big")) {
      EXPECT_THAT(failure, HasSubstr("the answer is larger than the 1048576 bytes allowed"));
    }
  }
}

}  // namespace
}  // namespace kestro::sync::testing
