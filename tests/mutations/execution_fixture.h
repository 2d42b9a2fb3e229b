// The world of the execution tests: the processor fixture with a small tree in the fake
// service (ws1: folders fa and fb, the file d1 "doc" and the note n1 "memo" in fa; ws2: the
// folder w2f "inbox"), a node sync of ws1 as a sync pass makes it, and the line files.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "jobs/mutations/pending_set.h"
#include "processor_fixture.h"
#include "sync/nodes/node_sync.h"

namespace kestro::mutations::testing {

inline constexpr const char* kTempA = "temp_aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* kTempB = "temp_bbbbbbbb-0000-4000-8000-000000000002";

inline std::string mkdir_payload(const std::string& parent, const std::string& name,
                                 const std::string& temp) {
  return R"({"Mkdir":{"parent_id":")" + parent + R"(","name":")" + name + R"(","temp_id":")" +
         temp + R"("}})";
}

class ExecutionFixture : public ProcessorFixture {
 protected:
  void SetUp() override {
    ProcessorFixture::SetUp();
    // ws1: folders fa and fb at the root, the file d1 "doc" and the note n1 "memo" in fa.
    add_node("ws1", "fa", "", "fa", true);
    add_node("ws1", "fb", "", "fb", true);
    add_node("ws1", "d1", "fa", "doc", false);
    add_node("ws2", "w2f", "", "inbox", true);
    add_note();
  }

  void add_note() {
    FakeNode note;
    note.id = "n1";
    note.container_id = "ws1";
    note.parent_id = "fa";
    note.name = "memo";
    note.is_note = true;
    kestro::testing::add_fake_node(fake_.account(), note);
  }

  // One node sync of ws1 and the confirmation of its pushed jobs, as a sync pass makes them.
  void sync_ws1() {
    std::optional<db::PooledConnection> own = state_->get_pooled_connection();
    ASSERT_TRUE(own);
    sync::NodeSyncOutcome outcome =
        sync::sync_workspace_nodes(app(), kestro::testing::kAccessToken, **own, "ws1");
    ASSERT_TRUE(outcome.listing_complete);
    confirm_pushed_mutations(*outcome.pending_set, **own, outcome.listing_complete);
  }

  std::string line_file(const std::string& name) {
    std::ifstream in(container() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace kestro::mutations::testing
