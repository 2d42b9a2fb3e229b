// The extension's hand-off of changes as mutation jobs, on a real database: new jobs, the fold
// of a rename or move into the node's newest waiting job (the whole merge table), the jobs that
// are never merge targets, and the transfer that replaces a node's queued jobs.
#include "extension/data/mutation_handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time/manual_clock.h"
#include "extension/data/data_fixture.h"

namespace kestro::extension::testing {
namespace {

using ::testing::ElementsAre;
using namespace mutations;

// Reads the queue back as text after each hand-off, so one comparison covers the order, type,
// status and payload of the jobs.
class MutationHandoffTest : public DataFixture {
 protected:
  // "<mutation_type> <status_category> <payload_json>" of every job, oldest first.
  std::vector<std::string> jobs() {
    // The type has a column of its own beside the payload, and both are shown so that a merge that
    // updates just one of them fails. Payloads are compared as exact text, so key order and
    // escaping count.
    return kestro::testing::column(
        conn(),
        "SELECT mutation_type || ' ' || status_category || ' ' || payload_json FROM "
        "mutation_jobs ORDER BY id");
  }
  // Never advanced in these tests, so each time written from it is 2026-01-01T00:00:00+00:00.
  time::ManualClock clock_;
};

TEST_F(MutationHandoffTest, QueuesACreationAndReplacesPushedJobsOfTheNode) {
  // Already pushed and for the same node, so the creation must remove it: only the mkdir job may
  // remain below.
  job("temp_x", R"({"Rename":{"old_name":"a","new_name":"b"}})", "pushed");
  ASSERT_TRUE(
      enqueue_mkdir(conn(), "workspace", "ws1", "root", "New \"Folder\"", "temp_x", clock_));
  EXPECT_THAT(
      jobs(),
      ElementsAre(
          R"(mkdir active {"Mkdir":{"parent_id":"root","name":"New \"Folder\"","temp_id":"temp_x"}})"));
  // The state is stored as JSON, which is why the quotes around Pending belong to the expected
  // text.
  EXPECT_EQ(kestro::testing::value(conn(),
                                   "SELECT node_type || ' ' || node_id || ' ' || state_json "
                                   "|| ' ' || created_at || ' ' || updated_at FROM mutation_jobs"),
            "folder temp_x \"Pending\" 2026-01-01T00:00:00+00:00 2026-01-01T00:00:00+00:00");
}

TEST_F(MutationHandoffTest, FoldsEachChangeIntoTheWaitingJobAsTheMergeTableSays) {
  // The old ends N1 and P1 deliberately differ from the queued jobs' new ends, so the merged
  // payload shows which side each value came from.
  const MutationPayload rename = PayloadRename{"N1", "N2"};
  const MutationPayload move = PayloadMove{"P1", "P2"};
  const MutationPayload both = PayloadRenameAndMove{"N1", "N2", "P1", "P2"};
  struct Case {
    MutationPayload queued;
    MutationPayload change;
    MutationPayload merged;
  };
  // The queued job keeps its old ends and the change supplies the new ones: a to b followed by N1
  // to N2 gives a to N2. A part the queued job lacks is taken whole from the change, so a rename
  // and a move become one job with both. A creation stays a creation with its temporary identifier
  // and takes only the new name or parent.
  const std::vector<Case> cases = {
      {PayloadMkdir{"p", "n", "t"}, rename, PayloadMkdir{"p", "N2", "t"}},
      {PayloadMkdir{"p", "n", "t"}, move, PayloadMkdir{"P2", "n", "t"}},
      {PayloadMkdir{"p", "n", "t"}, both, PayloadMkdir{"P2", "N2", "t"}},
      {PayloadRename{"a", "b"}, rename, PayloadRename{"a", "N2"}},
      {PayloadRename{"a", "b"}, move, PayloadRenameAndMove{"a", "b", "P1", "P2"}},
      {PayloadRename{"a", "b"}, both, PayloadRenameAndMove{"a", "N2", "P1", "P2"}},
      {PayloadMove{"x", "y"}, rename, PayloadRenameAndMove{"N1", "N2", "x", "y"}},
      {PayloadMove{"x", "y"}, move, PayloadMove{"x", "P2"}},
      {PayloadMove{"x", "y"}, both, PayloadRenameAndMove{"N1", "N2", "x", "P2"}},
      {PayloadRenameAndMove{"a", "b", "x", "y"}, rename, PayloadRenameAndMove{"a", "N2", "x", "y"}},
      {PayloadRenameAndMove{"a", "b", "x", "y"}, move, PayloadRenameAndMove{"a", "b", "x", "P2"}},
      {PayloadRenameAndMove{"a", "b", "x", "y"}, both, PayloadRenameAndMove{"a", "N2", "x", "P2"}},
  };
  for (const Case& c : cases) {
    // Without this, the job left by the previous case would still be waiting for the same node.
    sql(conn(), "DELETE FROM mutation_jobs");
    // job() stores the default type "rename" whatever the payload, so the merge must also write
    // the type that fits the merged payload, "mkdir" for a creation.
    job("n1", serialize_mutation_payload(c.queued));
    ASSERT_TRUE(enqueue_or_merge_mutation(conn(), mutation_type_of(c.change), "workspace", "ws1",
                                          "folder", "n1", c.change, clock_));
    EXPECT_THAT(jobs(), ElementsAre(std::string(mutation_type_of(c.merged)) + " active " +
                                    serialize_mutation_payload(c.merged)))
        << serialize_mutation_payload(c.queued) << " + " << serialize_mutation_payload(c.change);
  }
  // The merged job keeps its creation time and takes the merge's time.
  EXPECT_EQ(
      kestro::testing::value(conn(), "SELECT created_at || ' ' || updated_at FROM mutation_jobs"),
      "old 2026-01-01T00:00:00+00:00");
}

TEST_F(MutationHandoffTest, JobsThatAreNoMergeTargetGetANewJobBehindThem) {
  struct Case {
    std::string payload;
    std::string state;
    std::string status;
  };
  // Each case has one reason against merging: a deletion, a transfer, a paused job, one already
  // executing, a payload of unknown kind, and text that isn't JSON. The last two must not make the
  // hand-off fail either.
  for (
      const Case& c : std::vector<Case>{
          {R"({"Delete":{}})", "\"Pending\"", "active"},
          {R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s","dest_parent_id":"root"}})",
           "\"Pending\"", "active"},
          {R"({"Rename":{"old_name":"a","new_name":"b"}})", "\"Pending\"", "paused"},
          {R"({"Rename":{"old_name":"a","new_name":"b"}})", "\"Executing\"", "active"},
          {R"({"Nonsense":{}})", "\"Pending\"", "active"},
          {"not json", "\"Pending\"", "active"},
      }) {
    sql(conn(), "DELETE FROM mutation_jobs");
    // Built by hand because job() has no parameter for the state.
    kestro::testing::JobRow row;
    row.node_id = "n1";
    row.payload_json = c.payload;
    row.state_json = c.state;
    row.status = c.status;
    kestro::testing::insert_job(conn(), row);
    // Merged into a rename from a to b, this would read a to c. A separate job keeps b to c, which
    // is right once the earlier one has run.
    ASSERT_TRUE(enqueue_rename(conn(), "workspace", "ws1", "file", "n1", "b", "c", clock_));
    const std::vector<std::string> all = jobs();
    ASSERT_EQ(all.size(), 2u) << c.payload << " " << c.status;
    // The earlier job must stay as it was, even where its payload can't be read.
    EXPECT_EQ(all[0], "rename " + c.status + " " + c.payload);
    EXPECT_EQ(all[1], R"(rename active {"Rename":{"old_name":"b","new_name":"c"}})");
  }
}

TEST_F(MutationHandoffTest, OnlyTheNewestOfTwoWaitingJobsIsMerged) {
  job("n1", R"({"Rename":{"old_name":"a","new_name":"b"}})");
  job("n1", R"({"Move":{"old_parent_id":"x","new_parent_id":"y"}})");
  // Folds into the move alone, x to y and then y to z giving x to z. The older rename is neither
  // changed nor joined with it, although a rename and a move could merge.
  ASSERT_TRUE(enqueue_move(conn(), "workspace", "ws1", "file", "n1", "y", "z", clock_));
  EXPECT_THAT(jobs(),
              ElementsAre(R"(rename active {"Rename":{"old_name":"a","new_name":"b"}})",
                          R"(move active {"Move":{"old_parent_id":"x","new_parent_id":"z"}})"));
}

TEST_F(MutationHandoffTest, ATransferReplacesTheNodesQueuedJobsButKeepsFailedOnes) {
  // One job for each status: the first four are removed by the transfer, and the failed one
  // remains.
  for (const char* status : {"active", "retrying", "paused", "pushed", "failed"})
    job("n1", R"({"Rename":{"old_name":"a","new_name":"b"}})", status);
  // Another node's job, which must survive. It is listed as "rename" below because job() keeps the
  // default type.
  job("other", R"({"Delete":{}})");
  // The name "b" and the source parent "ws1" travel in the payload along with the destination.
  ASSERT_TRUE(enqueue_transfer(conn(), "workspace", "ws1", "file", "n1", "b", "ws1", "share", "s1",
                               "root", clock_));
  EXPECT_THAT(
      jobs(),
      ElementsAre(
          R"(rename failed {"Rename":{"old_name":"a","new_name":"b"}})",
          R"(rename active {"Delete":{}})",
          R"(transfer active {"Transfer":{"dest_container_type":"share","dest_container_id":"s1","dest_parent_id":"root","name":"b","source_parent_id":"ws1"}})"));
}

}  // namespace
}  // namespace kestro::extension::testing
