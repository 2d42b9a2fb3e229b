// Mutation jobs executed against the fake service: each payload variant changes the service's
// tree, ends `Pushed` and is confirmed away by the next node sync; folder creations switch the
// temporary id and only then tell the other side; jobs that name a folder still being created
// wait for it.
#include "mutations/execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "execution_fixture.h"
#include "jobs/mutations/enqueue.h"
#include "jobs/mutations/pending_set.h"
#include "sync/nodes/node_sync.h"

namespace kestro::mutations {
namespace {

using kestro::testing::kAccessToken;
using log::Level;
using testing::AccountData;
using ::testing::ElementsAre;
using testing::FakeNode;
using ::testing::IsEmpty;
using testing::ScriptedAnswer;

using testing::kTempA;
using testing::kTempB;
using testing::mkdir_payload;

class ExecutionTest : public testing::ExecutionFixture {};

// One row queues a single job, names the storage calls one pass must make for it and tells which
// node of the service to look at afterwards.
struct VariantCase {
  const char* name;
  const char* mutation_type;
  const char* node_id;
  const char* node_type;
  std::string payload;
  // Method and path of each call, compared as a whole list in order: an extra call fails the row,
  // and a combined rename and move must send the move first.
  std::vector<std::string> calls;
  const char* probed;  // the service node looked at afterwards ("" for the new folder)
  // Container, parent and name joined by slashes, or "gone" when the service no longer has the
  // node.
  const char* expected;
};

TEST_F(ExecutionTest, EachVariantChangesTheServiceEndsPushedAndIsConfirmedAwayByTheSync) {
  const std::vector<VariantCase> cases = {
      {"mkdir",
       "mkdir",
       kTempA,
       "folder",
       mkdir_payload("fa", "new", kTempA),
       {"POST /v1.0/workspace/ws1/storage/fa/createfolder"},
       "",
       ""},
      {"rename",
       "rename",
       "d1",
       "file",
       R"({"Rename":{"old_name":"doc","new_name":"doc2"}})",
       {"POST /v1.0/workspace/ws1/storage/d1/update"},
       "d1",
       "ws1/fa/doc2"},
      {"workspace note rename",
       "rename",
       "n1",
       "note",
       R"({"Rename":{"old_name":"memo","new_name":"memo2"}})",
       {"POST /v1.0/workspace/ws1/storage/n1/updatenote"},
       "n1",
       "ws1/fa/memo2"},
      {"move",
       "move",
       "d1",
       "file",
       R"({"Move":{"old_parent_id":"fa","new_parent_id":"fb"}})",
       {"POST /v1.0/workspace/ws1/storage/d1/move"},
       "d1",
       "ws1/fb/doc"},
      {"rename and move",
       "rename_and_move",
       "d1",
       "file",
       R"({"RenameAndMove":{"old_name":"doc","new_name":"doc3","old_parent_id":"fa",)"
       R"("new_parent_id":"fb"}})",
       {"POST /v1.0/workspace/ws1/storage/d1/move", "POST /v1.0/workspace/ws1/storage/d1/update"},
       "d1",
       "ws1/fb/doc3"},
      {"delete",
       "delete",
       "d1",
       "file",
       R"({"Delete":{}})",
       {"DELETE /v1.0/workspace/ws1/storage/d1/delete"},
       "d1",
       "gone"},
      {"transfer",
       "transfer",
       "d1",
       "file",
       R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"ws2",)"
       R"("dest_parent_id":"w2f"}})",
       {"POST /v1.0/workspace/ws1/storage/d1/transfer"},
       "d1",
       "ws2/w2f/doc"},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls pile up over the rows, so they are cleared to let the list below hold only this row's
    // calls.
    fake_.clear_requests();
    system_->clear_calls();
    // The local folder row carries the temporary id that the creation replaces; the other variants
    // work on nodes the service already has.
    if (std::string(c.mutation_type) == "mkdir") add_folder_row(kTempA, "fa", "new");
    const std::int32_t id = add_job(c.mutation_type, c.node_id, c.payload, c.node_type);

    pass();

    EXPECT_EQ(storage_calls(), c.calls);
    // The service chooses the id of a new folder, so the table cannot name it and the folder is
    // looked up by its name.
    if (*c.probed == '\0') {
      EXPECT_EQ(service_nodes_named("new").size(), 1u);
    } else {
      EXPECT_EQ(service_node(c.probed), c.expected);
    }
    EXPECT_EQ(job(id), "pushed \"Pushed\"");
    EXPECT_TRUE(log_.contains(Level::Info, kProcessorLogTarget,
                              "Mutation job pushed, awaiting sync confirmation"));
    // Pushed is not the end of a job: its row stays until a sync has listed the container
    // completely. The transfer lands in ws2, yet its job belongs to ws1 and is confirmed by
    // syncing ws1 alone.
    sync_ws1();
    EXPECT_EQ(job(id), "gone");
    // Put the tree back for the next case.
    if (std::string(c.mutation_type) != "mkdir") {
      // The nodes are erased by id wherever the row left them, renamed, in fb or in ws2, before
      // they are added again; otherwise the next row could find two nodes with the id d1.
      fake_.account().update([](AccountData& d) {
        std::erase_if(d.nodes, [](const FakeNode& n) { return n.id == "d1" || n.id == "n1"; });
      });
      add_node("ws1", "d1", "fa", "doc", false);
      add_note();
    }
  }
}

// The temporary id is planted in four places: the folder's own row, the parent of a file, the
// target of an upload and the creation job. A single pass must rewrite them all to the id the
// service gave.
TEST_F(ExecutionTest, AFolderCreationSwitchesTheTemporaryIdThenTellsTheOtherSide) {
  add_folder_row(kTempA, "fa", "new");
  kestro::testing::insert_file(
      db(),
      {.kind = "workspace", .container_id = "ws1", .file_id = "temp_file-1", .parent = kTempA});
  const std::int32_t upload =
      kestro::testing::insert_upload(db(), std::string(R"({"parent_id":")") + kTempA + "\"}");
  const std::int32_t id = add_job("mkdir", kTempA, mkdir_payload("fa", "new", kTempA));

  pass();

  const std::vector<std::string> made = service_nodes_named("new");
  ASSERT_EQ(made.size(), 1u);
  // This lookup gives container, parent and id, as in "ws1/fa/made-before", so cutting the known
  // prefix leaves the real id.
  const std::string real_id = made.front().substr(std::string("ws1/fa/").size());
  EXPECT_EQ(value("SELECT folder_id FROM workspace_folders WHERE name = 'new'"), real_id);
  EXPECT_EQ(value("SELECT parent FROM workspace_files WHERE file_id = 'temp_file-1'"), real_id);
  EXPECT_EQ(job_column(id, "node_id"), real_id);
  EXPECT_EQ(value("SELECT target_json FROM upload_jobs WHERE id = ?", {db::BindValue(upload)}),
            R"({"parent_id":")" + real_id + "\"}");
  // The line file names the temporary id that is no longer valid, not the one that replaced it.
  EXPECT_EQ(line_file("resolved_temps"), std::string("wsf:") + kTempA + "\n");
  // The upload's target has just changed, so the upload side is woken along with the signal. The
  // next test checks that neither happens when the switch rolls back.
  EXPECT_TRUE(upload_notify_->has_permit());
  EXPECT_FALSE(system_->arguments_of("signal").empty());
  auto line = log_.find(Level::Info, kProcessorLogTarget, "Mkdir API succeeded, resolving temp ID");
  ASSERT_TRUE(line);
  EXPECT_EQ(kestro::testing::LogCapture::field(*line, "real_id"), real_id);
}

TEST_F(ExecutionTest, LineFilesAndSignalsWaitForTheCommitOfTheSwitch) {
  add_folder_row(kTempA, "fa", "new");
  // The switch's rename of the folder row fails: its transaction rolls back.
  sql("CREATE TRIGGER refuse_switch BEFORE UPDATE OF folder_id ON workspace_folders BEGIN "
      "SELECT RAISE(ABORT, 'switch refused'); END");
  const std::int32_t id = add_job("mkdir", kTempA, mkdir_payload("fa", "new", kTempA));

  pass();

  // The two sides now disagree: the service has the folder while the local row and the job still
  // hold the temporary id. The retry will send the creation again, the situation the adoption test
  // below starts from.
  EXPECT_EQ(service_nodes_named("new").size(), 1u);  // the service made it
  EXPECT_EQ(value("SELECT folder_id FROM workspace_folders WHERE name = 'new'"), kTempA);
  EXPECT_EQ(job_column(id, "node_id"), kTempA);
  EXPECT_FALSE(std::filesystem::exists(container() / "resolved_temps"));
  EXPECT_FALSE(upload_notify_->has_permit());
  EXPECT_THAT(system_->arguments_of("signal"), IsEmpty());
  EXPECT_EQ(job_column(id, "status_category"), "retrying");
  // The database's own error text reaches the stored state, so the cause of the retry can be read
  // from the job.
  EXPECT_THAT(job_column(id, "state_json"), ::testing::HasSubstr("switch refused"));
}

// The application ended after the service made the folder but before the job stored it: the
// creation sent again is refused, and the parent's listing shows the folder, which it adopts.
TEST_F(ExecutionTest, ACreationResentAfterAnInterruptedRunAdoptsTheFolderTakingItsName) {
  // Same parent and same name as the queued creation, which is what the service refuses and what
  // the adoption looks for in the listing.
  add_node("ws1", "made-before", "fa", "new", true);
  add_folder_row(kTempA, "fa", "new");
  add_folder_row(kTempB, kTempA, "inner");
  const std::int32_t id = add_job("mkdir", kTempA, mkdir_payload("fa", "new", kTempA));
  // The inner folder names the temporary id as its parent, so it can succeed only if adoption
  // rewrites waiting jobs just as a fresh creation does.
  const std::int32_t inner = add_job("mkdir", kTempB, mkdir_payload(kTempA, "inner", kTempB));

  pass();

  // Still a single folder of that name: adopting must not leave a second one behind.
  EXPECT_EQ(service_nodes_named("new"), std::vector<std::string>{"ws1/fa/made-before"});
  EXPECT_EQ(job(id), "pushed \"Pushed\"");
  EXPECT_EQ(job_column(id, "node_id"), "made-before");
  EXPECT_EQ(value("SELECT folder_id FROM workspace_folders WHERE name = 'new'"), "made-before");
  EXPECT_EQ(line_file("resolved_temps"), std::string("wsf:") + kTempA + "\n");
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorLogTarget,
                            "Folder already exists on the service, adopting it"));
  // The folder waiting for it goes on under the adopted id.
  clock_.advance(std::chrono::seconds(5));
  pass();
  EXPECT_EQ(job(inner), "pushed \"Pushed\"");
  EXPECT_EQ(service_nodes_named("inner").size(), 1u);
}

// A name taken by a file is a real conflict: the creation fails as before.
TEST_F(ExecutionTest, ACreationWhoseNameAFileTakesStillFails) {
  // The fixture already keeps the file d1 under the name "doc" in fa, so the creation collides
  // with something that is not a folder.
  add_folder_row(kTempA, "fa", "doc");
  const std::int32_t id = add_job("mkdir", kTempA, mkdir_payload("fa", "doc", kTempA));

  pass();

  // The name and the parent match, but adopting d1 would give a local folder the id of a file, so
  // the job ends as failed instead.
  EXPECT_EQ(service_nodes_named("doc"), std::vector<std::string>{"ws1/fa/d1"});
  EXPECT_EQ(job_column(id, "status_category"), "failed");
  EXPECT_THAT(job_column(id, "state_json"), ::testing::HasSubstr("1658"));
}

TEST_F(ExecutionTest, ASubfolderWaitsForItsParentsCreationAndFollowsItUnderTheRealId) {
  add_folder_row(kTempA, "fa", "a");
  add_folder_row(kTempB, kTempA, "b");
  const std::int32_t a = add_job("mkdir", kTempA, mkdir_payload("fa", "a", kTempA));
  // Both creations are in the same batch. Creating a rewrites the stored payload of b, so the copy
  // of b loaded earlier no longer matches its row and must not be sent.
  const std::int32_t b = add_job("mkdir", kTempB, mkdir_payload(kTempA, "b", kTempB));

  pass();  // a is created; b's loaded copy is stale now (its parent was rewritten)

  ASSERT_EQ(service_nodes_named("a").size(), 1u);
  // The prefix "ws1/fa/" is 7 characters long; what follows is the id.
  const std::string real_a = service_nodes_named("a").front().substr(7);
  EXPECT_EQ(job(a), "pushed \"Pushed\"");
  EXPECT_EQ(job(b), "active \"Pending\"");
  // The rewritten payload has its keys in alphabetical order, unlike the text that was queued.
  // Only the parent changes; b keeps its own temporary id until it is created itself.
  EXPECT_EQ(job_column(b, "payload_json"), R"({"Mkdir":{"name":"b","parent_id":")" + real_a +
                                               R"(","temp_id":")" + kTempB + "\"}}");
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorLogTarget,
                            "Mutation job changed since it was loaded, left for the next pass"));

  // Five seconds let the debounce of b run out, so that the next pass loads it afresh with the
  // real parent.
  clock_.advance(std::chrono::seconds(5));
  pass();
  // The id the job now holds must be the one the service gave to b, under the real a.
  EXPECT_EQ(service_nodes_named("b"),
            std::vector<std::string>{"ws1/" + real_a + "/" + job_column(b, "node_id")});
  EXPECT_EQ(job(b), "pushed \"Pushed\"");
}

TEST_F(ExecutionTest, AJobNamingAFolderStillToBeCreatedIsDeferredWithoutACall) {
  // The parent's creation is queued but held back (its container is another, paused one).
  add_job("mkdir", kTempA, mkdir_payload("fa", "a", kTempA), "folder", "workspace", "wsx");
  // Pausing wsx keeps the creation queued but unsent. The jobs below belong to ws1 and still have
  // to find it, so the search for a pending creation is not limited to their own container.
  state_->container_state().set_container_paused({state::ContainerKind::Workspace, "wsx"}, true);
  const std::int32_t child = add_job("mkdir", kTempB, mkdir_payload(kTempA, "b", kTempB));
  const std::int32_t move = add_job(
      "move", "d1",
      std::string(R"({"Move":{"old_parent_id":"fa","new_parent_id":")") + kTempA + "\"}}", "file");
  // A transfer into it must not go out with the temporary id either.
  const std::int32_t transfer = add_job(
      "transfer", "d-other",
      std::string(R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"wsx",)"
                  R"("dest_parent_id":")") +
          kTempA + "\"}}",
      "file");

  pass();

  EXPECT_THAT(storage_calls(), IsEmpty());
  EXPECT_EQ(job(child), "active \"Pending\"");
  EXPECT_EQ(job(move), "active \"Pending\"");
  EXPECT_EQ(job(transfer), "active \"Pending\"");
  // Waiting for a parent is not a failure and uses up no attempt, so a long wait cannot bring the
  // job to its retry limit.
  EXPECT_EQ(job_column(child, "retry_count"), "0");
  EXPECT_TRUE(log_.contains(Level::Debug, kProcessorLogTarget,
                            "Deferring mkdir: parent is still a temp ID"));
  // Held by the debounce from now on.
  pass();
  // The three lines are the child, the move and the transfer in the first pass. The paused
  // creation is not processed, and the second pass adds nothing.
  EXPECT_EQ(log_.count(Level::Info, kProcessorLogTarget, "Processing mutation job"), 3u);
}

TEST_F(ExecutionTest, AJobWhoseFolderCreationFailedFailsToo) {
  const std::int32_t a = add_job("mkdir", kTempA, mkdir_payload("fa", "a", kTempA));
  // A failed creation will not give the folder a real id any more, so waiting for it would never
  // end.
  set_job(a, R"({"Failed":{"reason":"x"}})", "failed");
  const std::int32_t child = add_job("mkdir", kTempB, mkdir_payload(kTempA, "b", kTempB));
  // The child refers to the folder as its parent, the rename as its own node; both kinds of
  // reference must be recognised.
  const std::int32_t rename =
      add_job("rename", kTempA, R"({"Rename":{"old_name":"a","new_name":"c"}})");

  pass();

  EXPECT_THAT(storage_calls(), IsEmpty());
  const std::string reason = std::string(R"({"Failed":{"reason":"Folder )") + kTempA +
                             R"( was never created on the service: its creation failed"}})";
  EXPECT_EQ(job(child), "failed " + reason);
  EXPECT_EQ(job(rename), "failed " + reason);
}

// A new file's changes wait while its upload may still create it; when the upload failed
// there is no file: a rename fails and a deletion has nothing to do.
TEST_F(ExecutionTest, ChangesOfANewFileWaitForItsUploadAndEndWithAFailedOne) {
  const std::string file = "temp_f11e0000-0000-4000-8000-000000000001";
  kestro::testing::insert_file(
      db(), {.kind = "workspace", .container_id = "ws1", .file_id = file, .parent = "fa"});
  // The upload is tied to the file through temp_file_path, whose file name is the temporary id
  // plus ".tmp"; the target names only the workspace and the folder. While it is active it may
  // still create the file.
  sql("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, "
      "status_category, created_at, updated_at) VALUES ('a.txt', ?, "
      "'{\"AddToWorkspace\":{\"workspace_id\":\"ws1\",\"parent_folder_id\":\"fa\"}}', "
      "'{\"Uploading\":{\"next_chunk_order\":2}}', 'active', 'old', 'old')",
      {text(container().string() + "/uploads/" + file + ".tmp")});
  const std::int32_t rename =
      add_job("rename", file, R"({"Rename":{"old_name":"a.txt","new_name":"b.txt"}})", "file");
  const std::int32_t del = add_job("delete", file, R"({"Delete":{}})", "file");

  pass();
  EXPECT_THAT(storage_calls(), IsEmpty());
  EXPECT_EQ(job(rename), "active \"Pending\"");
  EXPECT_EQ(job(del), "active \"Pending\"");

  sql("UPDATE upload_jobs SET state_json = '{\"Failed\":{\"reason\":\"x\"}}', "
      "status_category = 'failed'");
  // The clock does not move here; setting both jobs to Pending again takes them past the debounce
  // that the first pass started.
  set_job(rename, "\"Pending\"", "active");
  set_job(del, "\"Pending\"", "active");
  pass();
  EXPECT_THAT(storage_calls(), IsEmpty());
  EXPECT_EQ(job(rename), "failed " + std::string(R"({"Failed":{"reason":"File )") + file +
                             R"( was never created on the service: its upload failed"}})");
  // The deletion's goal is already met, as the service never had the file, so its row is removed
  // rather than marked failed.
  EXPECT_EQ(job(del), "gone");
}

TEST_F(ExecutionTest, ADeleteQueuedWhileTheCreationIsSentFollowsItAndRemovesTheRealFolder) {
  add_folder_row(kTempA, "fa", "a");
  const std::int32_t mkdir = add_job("mkdir", kTempA, mkdir_payload("fa", "a", kTempA));
  // With the creation already under way the delete is kept as a job of its own, to run once the
  // folder has a real id. A job found in the Executing state is still picked up by the next pass.
  set_job(mkdir, "\"Executing\"", "active");  // the processor is sending it
  ASSERT_TRUE(enqueue_delete(db(), "workspace", "ws1", "folder", kTempA, clock_));
  // The delete is the next row inserted into the table, so its id follows that of the creation.
  const std::int32_t del = mkdir + 1;
  set_job(del, "\"Pending\"", "active");  // past its debounce

  pass();  // the creation finishes; the delete's loaded copy still names the temporary id

  ASSERT_EQ(service_nodes_named("a").size(), 1u);
  const std::string real_a = service_nodes_named("a").front().substr(7);
  // The switch also rewrites jobs that name the folder as their own node; without that the delete
  // would go out with an id the service does not know.
  EXPECT_EQ(job_column(del, "node_id"), real_a);
  clock_.advance(std::chrono::seconds(5));
  pass();
  EXPECT_THAT(service_nodes_named("a"), IsEmpty());
  EXPECT_EQ(job(del), "pushed \"Pushed\"");
}

TEST_F(ExecutionTest, AStaleOrDeletedCopyOfAJobIsNotSent) {
  const std::int32_t id =
      add_job("rename", "d1", R"({"Rename":{"old_name":"doc","new_name":"x"}})");
  std::optional<db::PooledConnection> own = state_->get_pooled_connection();
  auto rows = db::load_all_records(**own, db::select_processable_mutation_jobs(),
                                   db::decode_mutation_job_row);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // A copy of the row, taken as the processor would load it, which stays unchanged while the table
  // is altered below.
  const db::MutationJobRow loaded = rows->front();
  own.reset();
  // The extension folded a newer name into the job after the batch was loaded.
  sql("UPDATE mutation_jobs SET payload_json = ? WHERE id = ?",
      {text(R"({"Rename":{"old_name":"doc","new_name":"y"}})"), db::BindValue(id)});
  // A stale copy is no error: the call succeeds and leaves the newer job for a later pass. After
  // the deletion the same copy finds no row at all and is skipped in the same way.
  ASSERT_TRUE(process_mutation_job(processor(), loaded));
  sql("DELETE FROM mutation_jobs");
  ASSERT_TRUE(process_mutation_job(processor(), loaded));
  EXPECT_THAT(storage_calls(), IsEmpty());
  // Neither name was sent, not the outdated "x" and not the newer "y".
  EXPECT_EQ(service_node("d1"), "ws1/fa/doc");
}

TEST_F(ExecutionTest, RenamesWriteHistoryAndTellTheFrontendMovesDoNot) {
  const std::int32_t rename =
      add_job("rename", "d1", R"({"Rename":{"old_name":"doc","new_name":"doc2"}})", "file");
  pass();
  EXPECT_EQ(job(rename), "pushed \"Pushed\"");
  // A "-" stands for NULL, so a rename inside a workspace leaves the share and the error unset. It
  // is recorded as a completed upload of size 0, told apart by operation_type.
  EXPECT_THAT(rows("SELECT direction, status, file_name, file_size, coalesce(workspace_id, '-'), "
                   "coalesce(share_id, '-'), coalesce(error_message, '-'), operation_type, "
                   "old_file_name FROM transfer_history"),
              ElementsAre(ElementsAre("upload", "completed", "doc2", "0", "ws1", "-", "-", "rename",
                                      "doc")));
  EXPECT_EQ(events_->count("transfer-history-changed"), 1u);

  add_job("move", "d1", R"({"Move":{"old_parent_id":"fa","new_parent_id":"fb"}})", "file");
  pass();
  // Both counts run over the whole test, so staying at 1 shows that the move added neither a
  // history row nor an event.
  EXPECT_EQ(value("SELECT count(*) FROM transfer_history"), "1");
  EXPECT_EQ(events_->count("transfer-history-changed"), 1u);
}

TEST_F(ExecutionTest, TransferSendsTheDestinationAndSignalsTheFileProvider) {
  add_job("transfer", "d1",
          R"({"Transfer":{"dest_container_type":"share","dest_container_id":"ws2",)"
          R"("dest_parent_id":"root"}})",
          "file");
  pass();
  // Kept in a local variable, so the iterator found in it stays valid for the checks that follow.
  const auto requests = fake_.requests();
  const auto sent = std::find_if(requests.begin(), requests.end(),
                                 [](const auto& r) { return r.path.ends_with("/transfer"); });
  ASSERT_NE(sent, requests.end());
  // The container type from the payload is not sent, only the id of the destination. The parent
  // "root" arrives as the top level, which reads as an empty parent in "ws2//doc".
  EXPECT_EQ(sent->form,
            (kestro::testing::Pairs{{"instance", "ws2"}, {"parent", "root"}, {"mode", "move"}}));
  EXPECT_EQ(service_node("d1"), "ws2//doc");
  EXPECT_FALSE(system_->arguments_of("signal").empty());
  EXPECT_TRUE(log_.contains(Level::Info, kProcessorLogTarget, "Transfer API succeeded"));
}

TEST_F(ExecutionTest, NotesOfSharesCannotBeRenamedAndAreNotMovedEither) {
  add_node("s1", "sn", "", "memo", false);
  const std::int32_t rename = add_job(
      "rename", "sn", R"({"Rename":{"old_name":"m","new_name":"x"}})", "note", "share", "s1");
  // The refusal has to come before the move is sent; otherwise the note would be moved while its
  // rename can never succeed.
  const std::int32_t both = add_job(
      "rename_and_move", "sn",
      R"({"RenameAndMove":{"old_name":"m","new_name":"x","old_parent_id":"a","new_parent_id":"b"}})",
      "note", "share", "s1");
  // The container type is checked when the job runs, so an unknown one gives an ordinary error and
  // makes no call.
  const std::int32_t odd = add_job("delete", "d1", R"({"Delete":{}})", "file", "drive", "ws1");
  pass();
  EXPECT_THAT(storage_calls(), IsEmpty());
  // These errors arise locally and carry no service code, so they count as retryable, each using
  // up one attempt.
  const std::string retrying =
      R"(retrying {"Retrying":{"last_error":"Renaming notes is not supported on shares",)"
      R"("retry_count":1}})";
  EXPECT_EQ(job(rename), retrying);
  EXPECT_EQ(job(both), retrying);
  EXPECT_EQ(
      job(odd),
      R"(retrying {"Retrying":{"last_error":"Unknown container type: drive","retry_count":1}})");
}

TEST_F(ExecutionTest, AParentNamedTempIsAServiceIdentifier) {
  // The parent "temp" lacks the form of a temporary id such as "temp_aaaaaaaa-...", so the job is
  // not deferred and the name goes into the path as it is.
  const std::int32_t id = add_job("mkdir", kTempA, mkdir_payload("temp", "a", kTempA));
  pass();
  // The refusal is checked against the parent's listing, which the service refuses too.
  EXPECT_THAT(storage_calls(), ElementsAre("POST /v1.0/workspace/ws1/storage/temp/createfolder",
                                           "GET /v1.0/workspace/ws1/storage/temp/list"));
  EXPECT_EQ(job_column(id, "status_category"), "failed");  // the service has no such folder
}

TEST_F(ExecutionTest, AnUnreadablePayloadLeavesTheJobAsItWas) {
  // The payload lacks new_name. It cannot be parsed, so no step is run and neither the state nor
  // the category changes; the error shows only in the log.
  const std::int32_t id = add_job("rename", "d1", R"({"Rename":{"old_name":"doc"}})");
  pass();
  EXPECT_EQ(job(id), "active \"Pending\"");
  auto line = log_.find(Level::Error, kProcessorLogTarget, "Error processing mutation job");
  ASSERT_TRUE(line);
  EXPECT_THAT(kestro::testing::LogCapture::field(*line, "error").value_or(""),
              ::testing::StartsWith("Failed to parse MutationPayload: "));
}

}  // namespace
}  // namespace kestro::mutations
