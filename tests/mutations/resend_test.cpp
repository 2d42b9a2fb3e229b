// Jobs sent again after their first send ended without a known outcome (the application was
// killed with the call in flight, or the connection broke after the request) find their own
// effect on the service. What the service shows is read from a listing, never from an error
// code: the same runs pass against this fake's codes, against another service's codes, and
// against a service that allows two folders of one name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "execution_fixture.h"
#include "kestro/api/storage/node_operations.h"
#include "mutations/execution.h"

namespace kestro::mutations {
namespace {

using testing::AccountData;
using ::testing::IsEmpty;
using testing::kTempA;
using testing::mkdir_payload;
using testing::ScriptedAnswer;

struct Dialect {
  const char* name;
  std::int64_t not_found_code;
  std::int64_t conflict_code;
  bool duplicate_names = false;
  bool new_ids_on_transfer = false;
};

class ResendTest : public testing::ExecutionFixture, public ::testing::WithParamInterface<Dialect> {
 protected:
  void SetUp() override {
    ExecutionFixture::SetUp();
    fake_.account().update([](AccountData& d) {
      d.node_not_found_code = GetParam().not_found_code;
      d.name_conflict_code = GetParam().conflict_code;
      d.duplicate_names_allowed = GetParam().duplicate_names;
      d.transfer_gives_new_ids = GetParam().new_ids_on_transfer;
    });
  }

  // A job the last run left `Executing`.
  std::int32_t interrupted_job(const std::string& type, const std::string& node,
                               const std::string& payload, const std::string& node_type) {
    const std::int32_t id = add_job(type, node, payload, node_type);
    set_job(id, "\"Executing\"", "active");
    return id;
  }
  // A start of the processor: its start-up recovery.
  void restart() {
    processor_.reset();
    recover_incomplete_mutation_jobs(app());
  }
  // The start-up recovery, then a pass once the debounce of the reset jobs has passed.
  void restart_and_pass() {
    restart();
    clock_.advance(std::chrono::seconds(6));
    pass();
  }
  void move_service_node(const std::string& id, const std::string& container,
                         const std::string& parent, const std::string& name) {
    fake_.account().update([&](AccountData& d) {
      for (testing::FakeNode& n : d.nodes) {
        if (n.id != id) continue;
        n.container_id = container;
        n.parent_id = parent;
        n.name = name;
      }
    });
  }
  std::vector<std::string> calls_ending(const std::string& suffix) const {
    std::vector<std::string> out;
    for (const std::string& call : storage_calls()) {
      if (call.ends_with(suffix)) out.push_back(call);
    }
    return out;
  }
};

// In a folder and at the workspace's top (where the job names the parent "root" and the local
// row the workspace).
TEST_P(ResendTest, AnInterruptedFolderCreationAdoptsTheFolderItMadeWithoutSendingAgain) {
  struct Place {
    const char* job_parent;
    const char* service_parent;
    const char* row_parent;
  };
  for (const Place& place : {Place{"fa", "fa", "fa"}, Place{"root", "", "ws1"}}) {
    SCOPED_TRACE(place.job_parent);
    sql("DELETE FROM mutation_jobs");
    sql("DELETE FROM workspace_folders");
    const std::string made = std::string("made-in-") + place.job_parent;
    add_node("ws1", made, place.service_parent, "new", true);
    add_folder_row(kTempA, place.row_parent, "new");
    const std::int32_t id =
        interrupted_job("mkdir", kTempA, mkdir_payload(place.job_parent, "new", kTempA), "folder");
    restart_and_pass();
    EXPECT_THAT(calls_ending("/createfolder"), IsEmpty());
    EXPECT_EQ(service_nodes_named("new").size(), 1u);
    EXPECT_EQ(job(id), "pushed \"Pushed\"");
    EXPECT_EQ(value("SELECT folder_id FROM workspace_folders WHERE name = 'new'"), made);
    fake_.account().update([&](AccountData& d) {
      std::erase_if(d.nodes, [&](const testing::FakeNode& n) { return n.id == made; });
    });
  }
}

// A rename that never reached the service is sent again: a node listed under another name than
// the new one does not show it.
TEST_P(ResendTest, AnInterruptedRenameThatNeverArrivedIsSentAgain) {
  kestro::testing::insert_file(db(), {.kind = "workspace",
                                      .container_id = "ws1",
                                      .file_id = "d1",
                                      .parent = "fa",
                                      .name = "renamed"});
  const std::int32_t id = interrupted_job(
      "rename", "d1", R"({"Rename":{"old_name":"doc","new_name":"renamed"}})", "file");
  restart_and_pass();
  EXPECT_EQ(calls_ending("/update"),
            std::vector<std::string>{"POST /v1.0/workspace/ws1/storage/d1/update"});
  EXPECT_EQ(service_node("d1"), "ws1/fa/renamed");
  EXPECT_EQ(job(id), "pushed \"Pushed\"");
}

// The creation reached the service and only its answer was lost: sent again, it would make a
// second folder on a service that allows two of one name. The folder is adopted instead.
TEST_P(ResendTest, ACreationWhoseAnswerWasLostIsNotMadeTwice) {
  add_folder_row(kTempA, "fa", "new");
  const std::int32_t id = add_job("mkdir", kTempA, mkdir_payload("fa", "new", kTempA));
  fake_.script("POST", "/v1.0/workspace/ws1/storage/fa/createfolder",
               ScriptedAnswer::route_then_close());
  pass();
  ASSERT_EQ(service_nodes_named("new").size(), 1u);
  ASSERT_NE(job_column(id, "status_category"), "pushed");
  state_->online()->store(true);
  clock_.advance(std::chrono::seconds(30));
  pass();
  pass();
  EXPECT_EQ(calls_ending("/createfolder").size(), 1u);
  const std::vector<std::string> made = service_nodes_named("new");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(job(id), "pushed \"Pushed\"");
  EXPECT_EQ("ws1/fa/" + value("SELECT folder_id FROM workspace_folders WHERE name = 'new'"),
            made.front());
}

TEST_P(ResendTest, InterruptedRenamesMovesAndTransfersThatArrivedAreDone) {
  add_node("ws1", "d2", "fa", "two", false);
  add_node("ws1", "d3", "fa", "three", false);
  add_node("ws1", "d4", "fa", "four", false);
  // Local rows as the extension left them, with the user's change.
  kestro::testing::insert_file(db(), {.kind = "workspace",
                                      .container_id = "ws1",
                                      .file_id = "d1",
                                      .parent = "fa",
                                      .name = "renamed"});
  move_service_node("d1", "ws1", "fa", "renamed");
  move_service_node("d2", "ws1", "fb", "two");
  move_service_node("d3", "ws1", "fb", "three");  // moved, not yet renamed
  move_service_node("d4", "ws2", "w2f", "four");  // transferred
  const std::int32_t rename = interrupted_job(
      "rename", "d1", R"({"Rename":{"old_name":"doc","new_name":"renamed"}})", "file");
  const std::int32_t move = interrupted_job(
      "move", "d2", R"({"Move":{"old_parent_id":"fa","new_parent_id":"fb"}})", "file");
  const std::int32_t both = interrupted_job(
      "rename_and_move", "d3",
      R"({"RenameAndMove":{"old_name":"three","new_name":"3","old_parent_id":"fa","new_parent_id":"fb"}})",
      "file");
  const std::int32_t transfer = interrupted_job(
      "transfer", "d4",
      R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"ws2","dest_parent_id":"w2f"}})",
      "file");

  restart_and_pass();

  EXPECT_THAT(calls_ending("/move"), IsEmpty());
  EXPECT_THAT(calls_ending("/transfer"), IsEmpty());
  EXPECT_EQ(calls_ending("/update"),
            std::vector<std::string>{"POST /v1.0/workspace/ws1/storage/d3/update"});
  for (std::int32_t id : {rename, move, both, transfer}) EXPECT_EQ(job(id), "pushed \"Pushed\"");
  EXPECT_EQ(service_node("d3"), "ws1/fb/3");
  EXPECT_EQ(service_node("d4"), "ws2/w2f/four");
}

// A creation that is refused or made again without a known first outcome: after a second
// interruption the job is `Pending` again, and only its refusal shows that its folder exists.
TEST_P(ResendTest, ACreationRefusedForItsOwnFolderAdoptsIt) {
  if (GetParam().duplicate_names) GTEST_SKIP() << "such a service makes a second folder";
  add_node("ws1", "made-before", "fa", "new", true);
  add_folder_row(kTempA, "fa", "new");
  const std::int32_t id = add_job("mkdir", kTempA, mkdir_payload("fa", "new", kTempA));
  pass();
  EXPECT_EQ(calls_ending("/createfolder").size(), 1u);
  EXPECT_EQ(service_nodes_named("new"), std::vector<std::string>{"ws1/fa/made-before"});
  EXPECT_EQ(job(id), "pushed \"Pushed\"");
}

// Deletions have no folder to list: one sent again after an interruption and refused is left
// to the sync, whose listing of the container shows the node gone and settles the job.
TEST_P(ResendTest, AnInterruptedDeletionOfANodeAlreadyGoneIsDoneByTheSyncsListing) {
  const std::int32_t id = interrupted_job("delete", "gone-already", R"({"Delete":{}})", "file");
  restart_and_pass();
  EXPECT_EQ(calls_ending("/delete"),
            std::vector<std::string>{"DELETE /v1.0/workspace/ws1/storage/gone-already/delete"});
  EXPECT_EQ(job(id), "pushed \"Pushed\"");
  ASSERT_NO_FATAL_FAILURE(sync_ws1());
  EXPECT_EQ(job(id), "gone");
}

// The first send arrived and the run ended before its answer; the application is then started
// once, or twice (killed again before the job was sent again), and the job is sent again.
TEST_P(ResendTest, ADeletionAndATransferThatArrivedAreDoneHoweverOftenTheRunIsRestarted) {
  for (const int restarts : {1, 2}) {
    SCOPED_TRACE(restarts);
    add_node("ws1", "del-" + std::to_string(restarts), "fa", "gone.txt", false);
    add_node("ws1", "tr-" + std::to_string(restarts), "fa",
             "moved-" + std::to_string(restarts) + ".txt", false);
    const std::string deleted = "del-" + std::to_string(restarts);
    const std::string moved = "tr-" + std::to_string(restarts);
    const std::string moved_name = "moved-" + std::to_string(restarts) + ".txt";
    ASSERT_TRUE(api::storage_delete(app().api(), kestro::testing::kAccessToken,
                                    api::ContainerType::Workspace, "ws1", deleted,
                                    app().shutdown_token()));
    ASSERT_TRUE(api::storage_transfer(app().api(), kestro::testing::kAccessToken,
                                      api::ContainerType::Workspace, "ws1", moved, "ws2", "w2f",
                                      app().shutdown_token()));
    const std::int32_t deletion = interrupted_job("delete", deleted, R"({"Delete":{}})", "file");
    const std::int32_t transfer = interrupted_job(
        "transfer", moved,
        R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"ws2","dest_parent_id":"w2f","name":")" +
            moved_name + R"("}})",
        "file");
    for (int i = 1; i < restarts; ++i) restart();  // killed again before anything was sent
    restart_and_pass();

    EXPECT_EQ(job(deletion), "pushed \"Pushed\"");
    EXPECT_EQ(job(transfer), "pushed \"Pushed\"");
    EXPECT_EQ(service_nodes_named(moved_name).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(sync_ws1());
    EXPECT_EQ(job(deletion), "gone");
    EXPECT_EQ(job(transfer), "gone");
    // Every mark was settled by the send that followed it.
    EXPECT_FALSE(std::filesystem::exists(home_ / "user" / "sync_v1.db-unconfirmed-sends"));
  }
}

// A send that got no answer (the connection closed after the request arrived) is marked, and
// the mark outlives restarts until the job is sent again.
TEST_P(ResendTest, ADeletionWhoseAnswerWasLostIsDoneAfterARestart) {
  const std::int32_t id = add_job("delete", "d1", R"({"Delete":{}})", "file");
  fake_.script("DELETE", "/v1.0/workspace/ws1/storage/d1/delete",
               ScriptedAnswer::route_then_close());
  pass();
  EXPECT_EQ(service_node("d1"), "gone");
  EXPECT_EQ(job_column(id, "status_category"), "retrying");
  restart();
  restart();
  clock_.advance(std::chrono::seconds(11));  // the back-off of the first retry
  pass();
  EXPECT_EQ(job(id), "pushed \"Pushed\"");
  ASSERT_NO_FATAL_FAILURE(sync_ws1());
  EXPECT_EQ(job(id), "gone");
}

// A transfer the service refuses because the destination holds a node of that name of its
// own: the name found there is not the job's node, so the refusal stands. The job ends failed
// with the service's reason, and the node is still in its folder at the service (a service
// that allows shared names takes the transfer, and the job ends as it answered).
TEST_P(ResendTest, ATransferRefusedForATwinInTheDestinationFailsWithTheServicesReason) {
  add_node("ws2", "twin-there", "w2f", "Twin", true);
  add_node("ws1", "twin", "fa", "Twin", true);
  const std::string payload =
      R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"ws2",)"
      R"("dest_parent_id":"w2f","name":"Twin","source_parent_id":"fa"}})";
  // Sent once; and again after a run that ended with the first send in flight.
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted);
    const std::int32_t id = interrupted ? interrupted_job("transfer", "twin", payload, "folder")
                                        : add_job("transfer", "twin", payload, "folder");
    if (interrupted) {
      restart_and_pass();
    } else {
      pass();
    }
    if (GetParam().duplicate_names) {
      EXPECT_EQ(job(id), "pushed \"Pushed\"");
      return;
    }
    EXPECT_EQ(job_column(id, "status_category"), "failed");
    EXPECT_THAT(job(id), ::testing::HasSubstr("A node with that name already exists"));
    EXPECT_EQ(service_node("twin"), "ws1/fa/Twin");
    EXPECT_EQ(service_nodes_named("Twin").size(), 2u);
  }
}

// A file transfer whose first send got no answer, into a folder that holds a folder of the
// file's name: that folder is not the file, so the transfer is sent again, and ends as the
// service answers it (refused for the name, or taken where names may be shared).
TEST_P(ResendTest, AnInterruptedFileTransferMeetingAFolderOfItsNameIsSentAgain) {
  add_node("ws2", "same-name", "w2f", "doc", true);
  const std::int32_t id =
      interrupted_job("transfer", "d1",
                      R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"ws2",)"
                      R"("dest_parent_id":"w2f","name":"doc","source_parent_id":"fa"}})",
                      "file");
  restart_and_pass();
  EXPECT_EQ(calls_ending("/transfer").size(), 1u);
  if (GetParam().duplicate_names) {
    EXPECT_EQ(job(id), "pushed \"Pushed\"");
    EXPECT_EQ(service_nodes_named("doc").size(), 2u);
  } else {
    EXPECT_EQ(job_column(id, "status_category"), "failed");
    EXPECT_EQ(service_node("d1"), "ws1/fa/doc");
  }
}

INSTANTIATE_TEST_SUITE_P(Services, ResendTest,
                         ::testing::Values(Dialect{"ThisFake", 1650, 1658},
                                           Dialect{"OtherCodes", 1602, 1603, false, true},
                                           Dialect{"SharedNames", 1602, 1603, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A deletion that was not interrupted goes through the error classes: the service's refusal
// stands (it never counts as done), a server error is retried.
struct RefusalCase {
  const char* name;
  std::int64_t code;
  int status;
  const char* expected_category;
};

class DeletionRefusalTest : public testing::ExecutionFixture,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DeletionRefusalTest, IsClassifiedAndNeverDone) {
  const std::int32_t id = add_job("delete", "d1", R"({"Delete":{}})", "file");
  fail_route("DELETE", "/v1.0/workspace/ws1/storage/d1/delete", GetParam().code, "refused",
             GetParam().status);
  pass();
  EXPECT_EQ(job_column(id, "status_category"), GetParam().expected_category);
  EXPECT_EQ(service_node("d1"), "ws1/fa/doc");
  ASSERT_NO_FATAL_FAILURE(sync_ws1());
  EXPECT_NE(job(id), "gone");
}

INSTANTIATE_TEST_SUITE_P(Refusals, DeletionRefusalTest,
                         ::testing::Values(RefusalCase{"Permission", 1609, 403, "failed"},
                                           RefusalCase{"NotFound", 1602, 404, "failed"},
                                           RefusalCase{"ServerError", 1500, 500, "retrying"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A deletion whose first send got no answer of the service and that is then refused for good:
// the refusal may be the service meeting the first send's effect, or a refusal of its own.
// Nothing tells which but a listing of the container, whose next pass settles the job: here the
// node is still there, so the deletion failed and the node shows again.
struct LostAnswer {
  const char* name;
  ScriptedAnswer first;
};

class UncertainDeletionTest : public testing::ExecutionFixture,
                              public ::testing::WithParamInterface<LostAnswer> {};

TEST_P(UncertainDeletionTest, RefusedAfterASendWithoutAnswerEndsFailedAndTheNodeShowsAgain) {
  const std::int32_t id = add_job("delete", "d1", R"({"Delete":{}})", "file");
  const std::string route = "/v1.0/workspace/ws1/storage/d1/delete";
  fake_.script("DELETE", route, GetParam().first);
  fail_route("DELETE", route, 1609, "You are not allowed to delete this item", 403);
  pass();
  ASSERT_NE(job_column(id, "status_category"), "failed");
  // The service is reachable again and the job's wait is over.
  state_->online()->store(true);
  clock_.advance(std::chrono::seconds(30));
  pass();
  pass();
  const std::vector<std::string> calls = storage_calls();
  ASSERT_EQ(std::count(calls.begin(), calls.end(), "DELETE " + route), 2);
  EXPECT_EQ(service_node("d1"), "ws1/fa/doc");

  ASSERT_NO_FATAL_FAILURE(sync_ws1());
  EXPECT_EQ(job_column(id, "status_category"), "failed");
  EXPECT_EQ(value("SELECT name || ' ' || parent FROM workspace_files WHERE file_id = 'd1'"),
            "doc fa");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UncertainDeletionTest,
    ::testing::Values(LostAnswer{"GatewayPage",
                                 ScriptedAnswer::answer(kestro::testing::FakeResponse::text(
                                     "<html>502 Bad Gateway</html>", 502))},
                      LostAnswer{"NoConnection", ScriptedAnswer::close()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A deletion the service accepted, and whose node a later complete listing still holds, did not
// take: it ends failed and the node shows again, instead of staying pushed and hidden for good.
class PushedDeletionTest : public testing::ExecutionFixture {};

TEST_F(PushedDeletionTest, APushedDeletionWhoseNodeIsStillListedEndsFailed) {
  add_node("ws1", "sub", "fa", "sub", true);
  add_node("ws1", "inner", "sub", "inner.txt", false);
  const std::int32_t file = add_job("delete", "d1", R"({"Delete":{}})", "file");
  const std::int32_t folder = add_job("delete", "sub", R"({"Delete":{}})", "folder");
  set_job(file, "\"Pushed\"", "pushed");
  set_job(folder, "\"Pushed\"", "pushed");
  ASSERT_NO_FATAL_FAILURE(sync_ws1());
  EXPECT_EQ(job_column(file, "status_category"), "failed");
  EXPECT_EQ(job_column(folder, "status_category"), "failed");
  EXPECT_EQ(value("SELECT name FROM workspace_files WHERE file_id = 'd1'"), "doc");
  EXPECT_EQ(value("SELECT name FROM workspace_folders WHERE folder_id = 'sub'"), "sub");
  EXPECT_EQ(value("SELECT parent FROM workspace_files WHERE file_id = 'inner'"), "sub");
}

}  // namespace
}  // namespace kestro::mutations
