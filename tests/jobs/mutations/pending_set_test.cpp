// The pending set of one container: what the loader makes of pushed and queued jobs, the
// comparison of listed nodes with pending changes, and which jobs a pass confirms.
#include "jobs/mutations/pending_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log/level.h"
#include "mutation_database.h"
#include "support/log_capture/log_capture.h"
#include "support/printers/mutations_printers.h"

namespace kestro::mutations {
namespace {

using kestro::testing::LogCapture;
using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checks how stored mutation jobs turn into a pending set, and how that set steers a listing pass.
// Most tests follow the same path: insert job rows, load the set, report listed nodes through
// observe_listed_node, then let confirm_pushed_mutations settle the rows and read what is left.
// What is observed lives only in the loaded set, so a test that simulates a further pass loads a
// new one. The comparison of names and parents, the recording from several threads and the share
// folder identifiers are tested without a database.
constexpr const char* kRename = R"({"Rename":{"old_name":"old","new_name":"new"}})";
constexpr const char* kMove = R"({"Move":{"old_parent_id":"p-old","new_parent_id":"p-new"}})";
constexpr const char* kBoth =
    R"({"RenameAndMove":{"old_name":"old","new_name":"new","old_parent_id":"p-old","new_parent_id":"p-new"}})";
constexpr const char* kDelete = R"({"Delete":{}})";
constexpr const char* kTransfer =
    R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s","dest_parent_id":"p"}})";

// Argument order is new before old, name before parent, the reverse of the old-then-new order in
// the payload JSON. A nullopt pair means that the job does not touch that property.
PendingChange change(std::optional<std::string> new_name, std::optional<std::string> old_name,
                     std::optional<std::string> new_parent, std::optional<std::string> old_parent,
                     std::int32_t job_id) {
  PendingChange c;
  c.new_name = std::move(new_name);
  c.old_name = std::move(old_name);
  c.new_parent_id = std::move(new_parent);
  c.old_parent_id = std::move(old_parent);
  c.job_id = job_id;
  return c;
}

class PendingSetTest : public testing::MutationDatabase {
 protected:
  // Sets both the status and the state to pushed, because the loader ignores a job in which only
  // the status says so; see job "h" in the test of pushed jobs.
  std::int32_t pushed(const std::string& node, const std::string& payload) {
    return add_job(node, payload, "pushed", "\"Pushed\"");
  }
  // Only the status varies; the state JSON stays "Pending" even for "retrying", "paused" or
  // "failed".
  std::int32_t queued(const std::string& node, const std::string& payload,
                      const std::string& status = "active") {
    return add_job(node, payload, status);
  }
  // Ids come back as text in ascending order, which is why the expectations wrap job ids in
  // std::to_string and list them in insertion order.
  std::vector<std::string> remaining() {
    return column("SELECT id FROM mutation_jobs ORDER BY id");
  }
};

TEST_F(PendingSetTest, AnEmptyContainerGivesAnEmptySet) {
  pushed("elsewhere", kRename);  // another container's job
  // The row was inserted under "ws1" by default, so it has to be moved before loading. The table
  // then holds a job, and the empty set shows that the loader filters by container.
  sql("UPDATE mutation_jobs SET container_id = 'other'");
  PendingSet set = load_pending_set(db(), "workspace", "ws1");
  EXPECT_THAT(set.entries, IsEmpty());
  EXPECT_THAT(set.protected_nodes, IsEmpty());
  EXPECT_THAT(set.pushed_changes, IsEmpty());
  EXPECT_THAT(set.pushed_removals, IsEmpty());
  EXPECT_THAT(set.pushed_mkdirs, IsEmpty());
}

// One job of each kind, each on its own node, shows which parts of the set a kind reaches. Renames
// and moves land in the changes, deletions and transfers in the removals, folder creations in the
// mkdirs.
TEST_F(PendingSetTest, PushedJobsFillEntriesListsAndProtection) {
  const std::int32_t rename = pushed("a", kRename);
  const std::int32_t move = pushed("b", kMove);
  const std::int32_t both = pushed("c", kBoth);
  const std::int32_t del = pushed("d", kDelete);
  const std::int32_t transfer = pushed("e", kTransfer);
  // The node id "f" differs from the payload's temp_id, so this creation already has its real id.
  // It is listed among the mkdirs but gets neither an entry nor protection.
  const std::int32_t mkdir_real =
      pushed("f", R"({"Mkdir":{"parent_id":"r","name":"n","temp_id":"temp_f"}})");
  // Here the node still carries its temporary id, so the result is the opposite of "f": the node
  // is protected and the job is missing from pushed_mkdirs.
  pushed("temp_g", R"({"Mkdir":{"parent_id":"r","name":"n","temp_id":"temp_g"}})");
  // Unreadable or not really pushed: no part in the set.
  add_job("h", kRename, "pushed", "\"Pending\"");
  // Three different reasons to be left out: "h" has a pushed status but a pending state, "i" has a
  // payload that does not parse, and the state of "j" lacks the quotes that would make it JSON.
  // The failed job "k" is ignored whatever its payload.
  add_job("i", "{broken", "pushed", "\"Pushed\"");
  add_job("j", kRename, "pushed", "Pushed");
  add_job("k", kRename, "failed", R"({"Failed":{"reason":"x"}})");

  PendingSet set = load_pending_set(db(), "workspace", "ws1");

  EXPECT_THAT(set.pushed_changes, ElementsAre(rename, move, both));
  // A transfer counts as a removal because the node leaves this container, just as with a
  // deletion.
  EXPECT_THAT(set.pushed_removals,
              ElementsAre(PushedRemoval{del, "d"}, PushedRemoval{transfer, "e"}));
  EXPECT_THAT(set.pushed_mkdirs, ElementsAre(mkdir_real));
  EXPECT_THAT(set.protected_nodes, UnorderedElementsAre("a", "b", "c", "d", "e", "temp_g"));
  // Five entries for "a" to "e". The size check comes first and is fatal, so the lookups below do
  // not run on a set of the wrong size.
  ASSERT_EQ(set.entries.size(), 5u);
  EXPECT_EQ(set.entries.at("a"),
            PendingEntry(change("new", "old", std::nullopt, std::nullopt, rename)));
  EXPECT_EQ(set.entries.at("b"),
            PendingEntry(change(std::nullopt, std::nullopt, "p-new", "p-old", move)));
  EXPECT_EQ(set.entries.at("c"), PendingEntry(change("new", "old", "p-new", "p-old", both)));
  EXPECT_EQ(set.entries.at("d"), PendingEntry(PendingRemoval{}));
  EXPECT_EQ(set.entries.at("e"), PendingEntry(PendingRemoval{}));
  // Neither folder creation has an entry, so the lookup returns null for both, although "temp_g"
  // is protected.
  EXPECT_EQ(find_pending_job_for_node(set, "f"), nullptr);
  EXPECT_EQ(find_pending_job_for_node(set, "temp_g"), nullptr);
}

// Covers nodes with more than one job. For "a" the first of two queued renames wins; for "b" the
// later of two pushed jobs wins, even over a queued job that was inserted before both.
TEST_F(PendingSetTest, TheNewestPushedJobOrElseTheOldestQueuedOneDecides) {
  const std::int32_t first_queued = queued("a", kRename);
  queued("a", R"({"Rename":{"old_name":"new","new_name":"newer"}})", "retrying");
  queued("b", kRename, "paused");
  const std::int32_t older_pushed = pushed("b", kMove);
  const std::int32_t newer_pushed = pushed("b", kRename);
  // A queued job with an unreadable payload still protects its node, though it cannot supply an
  // entry. A pushed job with the same payload does neither.
  queued("c", "{broken");
  queued("d", R"({"Mkdir":{"parent_id":"r","name":"n","temp_id":"d"}})");
  queued("e", kRename, "failed");

  PendingSet set = load_pending_set(db(), "workspace", "ws1");

  EXPECT_EQ(std::get<PendingChange>(set.entries.at("a")).job_id, first_queued);
  EXPECT_EQ(std::get<PendingChange>(set.entries.at("b")).job_id, newer_pushed);
  // Losing the entry does not drop a pushed job: the older move stays in the list and can still be
  // confirmed by a pass.
  EXPECT_THAT(set.pushed_changes, ElementsAre(older_pushed, newer_pushed));
  // The failed job on "e" gives no protection, while "c" and "d" are protected without having an
  // entry.
  EXPECT_THAT(set.protected_nodes, UnorderedElementsAre("a", "b", "c", "d"));
  EXPECT_FALSE(set.entries.contains("c"));
  EXPECT_FALSE(set.entries.contains("d"));
}

// The rows pin down how the properties combine. With a rename and move, "new" under "p-old" is
// half done and stays Unchanged, while "third" under "p-old" is Conflicted, since one foreign
// value is enough. A property the job does not touch is ignored, so a pure move is Confirmed under
// "p-new" whatever the name. A change without any new value is Confirmed at once.
TEST(PendingComparison, NewValuesConfirmThirdValuesConflictOldValuesWait) {
  struct Case {
    PendingChange change;
    std::string name;
    std::string parent;
    ListingComparison expected;
  };
  const PendingChange rename = change("new", "old", std::nullopt, std::nullopt, 1);
  const PendingChange move = change(std::nullopt, std::nullopt, "p-new", "p-old", 2);
  const PendingChange both = change("new", "old", "p-new", "p-old", 3);
  const std::vector<Case> cases = {
      {rename, "new", "anything", ListingComparison::Confirmed},
      {rename, "third", "anything", ListingComparison::Conflicted},
      {rename, "old", "anything", ListingComparison::Unchanged},
      {move, "a third name", "p-new", ListingComparison::Confirmed},
      {move, "x", "p-third", ListingComparison::Conflicted},
      {move, "x", "p-old", ListingComparison::Unchanged},
      {both, "new", "p-new", ListingComparison::Confirmed},
      {both, "new", "p-old", ListingComparison::Unchanged},
      {both, "old", "p-new", ListingComparison::Unchanged},
      {both, "third", "p-old", ListingComparison::Conflicted},
      {both, "old", "p-third", ListingComparison::Conflicted},
      {change(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4), "x", "y",
       ListingComparison::Confirmed},
      // A new name without an old one can never conflict.
      {change("new", std::nullopt, std::nullopt, std::nullopt, 5), "third", "y",
       ListingComparison::Unchanged},
  };
  for (const Case& c : cases) {
    // The job id printed on failure identifies the change, as each one in the table has a
    // different id from 1 to 5.
    EXPECT_EQ(compare_listed_node(c.change, c.name, c.parent), c.expected)
        << c.change.job_id << " " << c.name << " " << c.parent;
  }
}

// Five pushed jobs cover the possible findings: new values, third values, old values, not listed,
// and half done. The first pass is incomplete and the second complete, so the difference between
// the two remainders shows what completeness adds.
TEST_F(PendingSetTest, ConfirmationOfPushedChangesOnIncompleteAndCompletePasses) {
  const std::int32_t listed_new = pushed("a", kRename);
  const std::int32_t listed_third = pushed("b", kRename);
  const std::int32_t listed_old = pushed("c", kRename);
  const std::int32_t not_listed = pushed("d", kRename);
  const std::int32_t half_done = pushed("e", kBoth);
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    // Confirmed and conflicted nodes both answer TakeService: the listing replaces the local row
    // either way, and only the recorded list differs.
    EXPECT_EQ(observe_listed_node(set, "a", "new", "p"), ListedNodeAction::TakeService);
    EXPECT_EQ(observe_listed_node(set, "b", "third", "p"), ListedNodeAction::TakeService);
    EXPECT_EQ(observe_listed_node(set, "c", "old", "p"), ListedNodeAction::KeepLocal);
    // The new name is there but the parent is still "p-old", so the combined job is not finished
    // and the local values stay.
    EXPECT_EQ(observe_listed_node(set, "e", "new", "p-old"), ListedNodeAction::KeepLocal);
    EXPECT_EQ(observe_listed_node(set, "z", "x", "p"), ListedNodeAction::NotPending);
    EXPECT_THAT(set.confirmed_jobs(), ElementsAre(listed_new));
    EXPECT_THAT(set.conflicted_jobs(), ElementsAre(listed_third));
    LogCapture capture;
    // The false marks the pass as incomplete. Only jobs with a recorded finding are deleted, here
    // the confirmed "a" and the conflicted "b", which share the same log message, hence a count of
    // 2.
    confirm_pushed_mutations(set, db(), false);
    EXPECT_EQ(capture.count(Level::Info, kPendingSetLogTarget,
                            "Confirmed and deleted pushed mutation job"),
              2u);
  }
  EXPECT_THAT(remaining(), ElementsAre(std::to_string(listed_old), std::to_string(not_listed),
                                       std::to_string(half_done)));
  {
    LogCapture capture;
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    EXPECT_EQ(observe_listed_node(set, "c", "old", "p"), ListedNodeAction::KeepLocal);
    // A complete pass also deletes pushed changes that were not confirmed: "c", which was observed
    // with its old name, and "d" and "e", which were not observed in this set. That makes three
    // lines, the first for the lowest job id.
    confirm_pushed_mutations(set, db(), true);
    auto auto_lines =
        capture.all(Level::Info, kPendingSetLogTarget,
                    "Auto-confirming rename/move job: node not seen in server listing");
    ASSERT_EQ(auto_lines.size(), 3u);
    EXPECT_EQ(LogCapture::field(auto_lines[0], "job_id"), std::to_string(listed_old));
  }
  EXPECT_THAT(remaining(), IsEmpty());
}

// Three passes over two removals. The listed transfer survives a complete pass while the unlisted
// deletion goes; the transfer then survives an incomplete pass without being listed, and goes on a
// complete one.
TEST_F(PendingSetTest, PushedRemovalsStayWhileListedAndGoOnACompletePassWithout) {
  const std::int32_t transfer = pushed("t", kTransfer);
  pushed("d", kDelete);
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    EXPECT_EQ(observe_listed_node(set, "t", "x", "p"), ListedNodeAction::KeepRemoved);
    EXPECT_THAT(set.seen_nodes(), ElementsAre("t"));
    confirm_pushed_mutations(set, db(), true);
  }
  EXPECT_THAT(remaining(), ElementsAre(std::to_string(transfer)));
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    // Nothing was observed, but an incomplete pass proves nothing about an unlisted node, so the
    // job has to stay.
    confirm_pushed_mutations(set, db(), false);
  }
  EXPECT_THAT(remaining(), ElementsAre(std::to_string(transfer)));
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    confirm_pushed_mutations(set, db(), true);
  }
  EXPECT_THAT(remaining(), IsEmpty());
}

// The service accepted the deletion before the walk began and lists the node all the same:
// the deletion did not take. The node is written again and the job ends failed, on any pass;
// a queued deletion, or a pushed one behind which a newer pushed job holds the node, is not
// refuted.
TEST_F(PendingSetTest, APushedDeletionWhoseNodeIsStillListedEndsFailed) {
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    // Both rounds share one database, so the rows of the first round are cleared before the second
    // inserts its own.
    sql("DELETE FROM mutation_jobs");
    const std::int32_t del = pushed("d", kDelete);
    const std::int32_t queued_del = queued("q", kDelete);
    pushed("r", kDelete);
    // This newer rename holds the entry of "r". The node is therefore compared as a rename,
    // matches "new" and is confirmed, and the older deletion does not reach the refuted list.
    const std::int32_t newer = pushed("r", kRename);
    LogCapture capture;
    {
      PendingSet set = load_pending_set(db(), "workspace", "ws1");
      EXPECT_EQ(observe_listed_node(set, "d", "x", "p"), ListedNodeAction::TakeService);
      EXPECT_EQ(observe_listed_node(set, "q", "x", "p"), ListedNodeAction::KeepRemoved);
      EXPECT_EQ(observe_listed_node(set, "r", "new", "p"), ListedNodeAction::TakeService);
      EXPECT_THAT(set.refuted_deletions(), ElementsAre(del));
      // "r" is missing because its entry is a change; the two nodes recorded as seen are those
      // whose entry is a removal.
      EXPECT_THAT(set.seen_nodes(), UnorderedElementsAre("d", "q"));
      confirm_pushed_mutations(set, db(), complete);
    }
    // Joining both columns checks in one comparison that the status and the state JSON were
    // changed together.
    EXPECT_EQ(
        value("SELECT status_category || ' ' || state_json FROM mutation_jobs WHERE id = ?",
              {db::BindValue(std::int64_t{del})}),
        R"(failed {"Failed":{"reason":"The service still lists the node after accepting its deletion"}})");
    EXPECT_EQ(value("SELECT status_category FROM mutation_jobs WHERE id = ?",
                    {db::BindValue(std::int64_t{queued_del})}),
              "active");
    // Counting rows gives "0" for a deleted job, where selecting a column would give no row at
    // all. The rename was confirmed, so it is gone after either kind of pass.
    EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs WHERE id = ?",
                    {db::BindValue(std::int64_t{newer})}),
              "0");
    const auto warned =
        capture.find(Level::Warn, kPendingSetLogTarget,
                     "Deletion not carried out by the service, the node is listed again");
    ASSERT_TRUE(warned);
    EXPECT_EQ(LogCapture::field(*warned, "node_id"), "d");
    // A failed job plays no part: the next pass syncs the node as listed.
    PendingSet next = load_pending_set(db(), "workspace", "ws1");
    EXPECT_EQ(observe_listed_node(next, "d", "x", "p"), ListedNodeAction::NotPending);
  }
}

// Nodes are not observed here at all; only the node id and the completeness of the pass decide.
// The job stays on a complete pass while its id is temporary, stays on an incomplete pass once the
// id is real, and goes when both conditions hold.
TEST_F(PendingSetTest, PushedFolderCreationsGoOnlyOnceResolved) {
  const std::int32_t temp =
      pushed("temp_x", R"({"Mkdir":{"parent_id":"r","name":"n","temp_id":"temp_x"}})");
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    confirm_pushed_mutations(set, db(), true);
  }
  EXPECT_THAT(remaining(), ElementsAre(std::to_string(temp)));
  // Only the node_id column changes; the payload still names "temp_x". The later deletion shows
  // that the column decides, not the payload.
  sql("UPDATE mutation_jobs SET node_id = 'real-x'");
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    confirm_pushed_mutations(set, db(), false);
  }
  EXPECT_THAT(remaining(), ElementsAre(std::to_string(temp)));
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    confirm_pushed_mutations(set, db(), true);
  }
  EXPECT_THAT(remaining(), IsEmpty());
}

// A complete pass does not clear queued jobs the way it clears pushed ones, because a queued job
// that was dropped unseen would be a lost user change.
TEST_F(PendingSetTest, QueuedJobsAreDeletedOnlyWhenRecorded) {
  const std::int32_t done_already = queued("a", kRename);
  const std::int32_t removal = queued("b", kDelete);
  const std::int32_t behind_pushed = queued("c", kMove);
  const std::int32_t pushed_rename = pushed("c", kRename);
  {
    PendingSet set = load_pending_set(db(), "workspace", "ws1");
    // The queued rename is already true in the listing, so it is recorded as confirmed and deleted
    // without having been pushed.
    EXPECT_EQ(observe_listed_node(set, "a", "new", "p"), ListedNodeAction::TakeService);
    EXPECT_EQ(observe_listed_node(set, "b", "x", "p"), ListedNodeAction::KeepRemoved);
    // The pushed rename holds c's entry; the queued move only protects the node.
    EXPECT_EQ(observe_listed_node(set, "c", "new", "p-old"), ListedNodeAction::TakeService);
    EXPECT_THAT(set.confirmed_jobs(), ElementsAre(done_already, pushed_rename));
    confirm_pushed_mutations(set, db(), true);
  }
  // The queued deletion was observed but not confirmed, and the queued move was hidden behind the
  // pushed rename, so both rows are still there.
  EXPECT_THAT(remaining(), ElementsAre(std::to_string(removal), std::to_string(behind_pushed)));
}

TEST_F(PendingSetTest, AFailingDeleteIsLoggedAndTheOthersStillGo) {
  const std::int32_t stuck = pushed("a", kRename);
  const std::int32_t other = pushed("b", kRename);
  // The trigger makes SQLite refuse the deletion of one row, with 'kept' as the error text. The id
  // is joined into the SQL because a trigger body cannot contain bound parameters.
  sql("CREATE TRIGGER keep BEFORE DELETE ON mutation_jobs WHEN old.id = " + std::to_string(stuck) +
      " BEGIN SELECT RAISE(ABORT, 'kept'); END");
  PendingSet set = load_pending_set(db(), "workspace", "ws1");
  LogCapture capture;
  // Neither node was observed, so the complete pass tries to delete both jobs. The blocked one has
  // the lower id, and the second row must go despite that failure.
  confirm_pushed_mutations(set, db(), true);
  auto error =
      capture.find(Level::Error, kPendingSetLogTarget, "Failed to delete confirmed mutation job");
  ASSERT_TRUE(error);
  EXPECT_EQ(LogCapture::field(*error, "job_id"), std::to_string(stuck));
  EXPECT_EQ(LogCapture::field(*error, "error"), "kept");
  EXPECT_THAT(remaining(), ElementsAre(std::to_string(stuck)));
  (void)other;
}

// The recording functions may be called at the same time on one set. Each thread uses its own
// range of ids, for example 3000 to 3249 for t = 3, so a lost record shows up as a total below 4 *
// 250 = 1000.
TEST_F(PendingSetTest, RecordingFromSeveralThreadsKeepsEveryRecord) {
  PendingSet set;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The set is shared by reference, but t is copied because the loop goes on changing it while
    // the threads run.
    threads.emplace_back([&set, t] {
      for (int i = 0; i < 250; ++i) {
        mark_node_seen(set, "n" + std::to_string(t * 1000 + i));
        mark_job_confirmed(set, t * 1000 + i);
        mark_job_conflicted(set, t * 1000 + i);
      }
    });
  }
  // All threads must be joined before the sizes are read, and before the set they refer to goes
  // out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(set.seen_nodes().size(), 1000u);
  EXPECT_EQ(set.confirmed_jobs().size(), 1000u);
  EXPECT_EQ(set.conflicted_jobs().size(), 1000u);
}

TEST(ShareFolderIdentifier, TheRootFolderIsTheShareItself) {
  // When folder id and share id are equal, the identifier takes the "share:" prefix; another
  // folder gets "shf:" and its own id, and the share id is dropped.
  EXPECT_EQ(share_folder_identifier("s1", "s1"), "share:s1");
  EXPECT_EQ(share_folder_identifier("s1", "f2"), "shf:f2");
}

}  // namespace
}  // namespace kestro::mutations
