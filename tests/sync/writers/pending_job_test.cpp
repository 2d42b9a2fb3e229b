// The pending-job rule of both listing writers, against both container kinds: one queued or
// pushed job of a node against one listing of it decides what the row, the pending set, the
// history and the extension's change records show, and whether a new node made at its place is
// taken for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log/level.h"
#include "sync/writers/file_writer.h"
#include "sync/writers/folder_writer.h"
#include "writer_fixture.h"

namespace kestro::sync::testing {
namespace {

using log::Level;

struct PendingCase {
  std::string name;
  std::string mutation_type;
  std::string payload;
  std::string stored_name;  // the local row's name (the job's new name where it renames)
  std::string stored_parent;
  std::string listed_name;
  std::string listed_parent;
  // Confirmed, with the row lacking the change (a walk that began before the job was queued
  // wrote the old values over it): the service's values are written.
  enum class Outcome { Seen, Confirmed, Kept, Conflicted, ConfirmedOverLostChange } outcome;
};

const PendingCase kPendingCases[] = {
    {"queued_delete", "delete", R"({"Delete":{}})", "a", "p1", "a", "p1",
     PendingCase::Outcome::Seen},
    {"queued_transfer", "transfer",
     R"({"Transfer":{"dest_container_type":"share","dest_container_id":"s","dest_parent_id":"p"}})",
     "a", "p1", "a", "p1", PendingCase::Outcome::Seen},
    {"rename_shown", "rename", R"({"Rename":{"old_name":"A","new_name":"B"}})", "B", "p1", "B",
     "p1", PendingCase::Outcome::Confirmed},
    {"rename_not_yet_shown", "rename", R"({"Rename":{"old_name":"A","new_name":"B"}})", "B", "p1",
     "A", "p1", PendingCase::Outcome::Kept},
    {"rename_overridden", "rename", R"({"Rename":{"old_name":"A","new_name":"B"}})", "B", "p1", "C",
     "p1", PendingCase::Outcome::Conflicted},
    {"move_not_yet_shown", "move", R"({"Move":{"old_parent_id":"p1","new_parent_id":"p2"}})", "a",
     "p2", "a", "p1", PendingCase::Outcome::Kept},
    {"move_shown", "move", R"({"Move":{"old_parent_id":"p1","new_parent_id":"p2"}})", "a", "p2",
     "a", "p2", PendingCase::Outcome::Confirmed},
    {"move_overridden", "move", R"({"Move":{"old_parent_id":"p1","new_parent_id":"p2"}})", "a",
     "p2", "a", "p3", PendingCase::Outcome::Conflicted},
    {"move_ignores_the_name", "move", R"({"Move":{"old_parent_id":"p1","new_parent_id":"p2"}})",
     "a", "p2", "renamed", "p2", PendingCase::Outcome::Confirmed},
    {"rename_shown_over_a_lost_rename", "rename", R"({"Rename":{"old_name":"A","new_name":"B"}})",
     "A", "p1", "B", "p1", PendingCase::Outcome::ConfirmedOverLostChange},
    {"move_shown_over_a_lost_move", "move",
     R"({"Move":{"old_parent_id":"p1","new_parent_id":"p2"}})", "a", "p1", "a", "p2",
     PendingCase::Outcome::ConfirmedOverLostChange},
    {"rename_and_move_half_shown", "rename_and_move",
     R"({"RenameAndMove":{"old_name":"A","new_name":"B","old_parent_id":"p1","new_parent_id":"p2"}})",
     "B", "p2", "B", "p1", PendingCase::Outcome::Kept},
    {"rename_and_move_parent_overridden", "rename_and_move",
     R"({"RenameAndMove":{"old_name":"A","new_name":"B","old_parent_id":"p1","new_parent_id":"p2"}})",
     "B", "p2", "B", "p3", PendingCase::Outcome::Conflicted},
};

class PendingJobTest : public WriterTest {
 protected:
  // Writes the listing of one node ("f1" in the file table or "d1" in the folder table).
  Status write_listing(bool folders, const ListingScope& listing, const std::string& name,
                       mutations::PendingSet& set) {
    if (folders) {
      return upsert_listed_folders(db(), listing, std::vector{folder("d1", name)}, set, env());
    }
    return upsert_listed_files(db(), listing, std::vector{listed("f1", name)}, set, env());
  }

  // name, parent, refreshed, version of the node's row.
  std::vector<std::string> node_row(bool folders) {
    const auto found = folders ? row("SELECT name, parent, refreshed, version FROM " +
                                     kind().folders + " WHERE folder_id = 'd1'")
                               : row("SELECT name, parent, refreshed, version FROM " +
                                     kind().files + " WHERE file_id = 'f1'");
    EXPECT_TRUE(found);
    return found.value_or(std::vector<std::string>{});
  }
};

TEST_P(PendingJobTest, APendingJobDecidesWhatTheListingWrites) {
  for (const bool folders : {false, true}) {
    const std::string node_type = folders ? "folder" : "file";
    const std::string node = folders ? "d1" : "f1";
    for (const PendingCase& c : kPendingCases) {
      SCOPED_TRACE(node_type + " " + c.name);
      sql("DELETE FROM " + (folders ? kind().folders : kind().files));
      sql("DELETE FROM mutation_jobs");
      sql("DELETE FROM transfer_history");
      std::filesystem::remove(container_ / "changed_containers");
      capture_.clear();
      if (folders) {
        add_folder(node, c.stored_parent, c.stored_name);
      } else {
        add_file(node, c.stored_parent, c.stored_name);
      }
      const std::int32_t job = add_job(node, c.mutation_type, c.payload);

      mutations::PendingSet set = pending();
      const ListingScope listing = scope(c.listed_parent);
      ASSERT_TRUE(write_listing(folders, listing, c.listed_name, set));

      const bool conflict = c.outcome == PendingCase::Outcome::Conflicted;
      EXPECT_EQ(capture_.count(Level::Warn, kind().log_target,
                               "Three-way conflict on " + kind().name + " " + node_type +
                                   ": remote changed independently, keeping remote"),
                conflict ? 1u : 0u);
      const std::vector<std::string> stored = node_row(folders);
      switch (c.outcome) {
        case PendingCase::Outcome::Seen:
          EXPECT_EQ(stored,
                    (std::vector<std::string>{c.stored_name, c.stored_parent, kOldStamp, "v0"}));
          EXPECT_TRUE(set.seen_nodes().contains(node));
          break;
        case PendingCase::Outcome::Confirmed:
        case PendingCase::Outcome::Kept:
          // Only the stamp moves: the local name, parent and values stay.
          EXPECT_EQ(stored, (std::vector<std::string>{c.stored_name, c.stored_parent,
                                                      listing.refreshed, "v0"}));
          if (folders) {
            EXPECT_EQ(container_file("changed_containers"), "");
          }
          break;
        case PendingCase::Outcome::Conflicted:
        case PendingCase::Outcome::ConfirmedOverLostChange:
          EXPECT_EQ(stored, (std::vector<std::string>{c.listed_name, c.listed_parent,
                                                      listing.refreshed, "v1"}));
          if (folders) {
            EXPECT_NE(container_file("changed_containers"), "");
          }
          break;
      }
      const bool confirmed = c.outcome == PendingCase::Outcome::Confirmed ||
                             c.outcome == PendingCase::Outcome::ConfirmedOverLostChange;
      EXPECT_EQ(set.confirmed_jobs(), confirmed ? std::vector{job} : std::vector<std::int32_t>{});
      EXPECT_EQ(set.conflicted_jobs(), conflict ? std::vector{job} : std::vector<std::int32_t>{});
      const bool renamed =
          (conflict || c.outcome == PendingCase::Outcome::ConfirmedOverLostChange) &&
          c.stored_name != c.listed_name;
      EXPECT_EQ(value("SELECT count(*) FROM transfer_history"), renamed ? "1" : "0");
    }
  }
}

TEST_P(PendingJobTest, ANodeLeavingItsPlaceTakesInNoNewNodeMadeThere) {
  // git's checkout deletes a file and writes a new one under its name; an editor renames the
  // original away first. Until the service hears of it, the older node is listed where the new
  // one stands: the new one keeps its row and its creation, which would otherwise be given the
  // older node's identifier (and be deleted with it, or go to its new name).
  struct Leaving {
    std::string name;
    std::string mutation_type;
    std::string payload;
    std::string stored_name;
    std::string stored_parent;
  };
  const Leaving cases[] = {
      {"deleted", "delete", R"({"Delete":{}})", "a", "p1"},
      {"renamed_away", "rename", R"({"Rename":{"old_name":"a","new_name":"a~"}})", "a~", "p1"},
      {"moved_away", "move", R"({"Move":{"old_parent_id":"p1","new_parent_id":"p2"}})", "a", "p2"},
  };
  constexpr const char* kNew = "temp_6f1c2a4e-0000-4000-8000-00000000000a";
  for (const bool folders : {false, true}) {
    const std::string node = folders ? "d1" : "f1";
    for (const Leaving& c : cases) {
      SCOPED_TRACE(std::string(folders ? "folder " : "file ") + c.name);
      for (const std::string& table : {kind().files, kind().folders}) sql("DELETE FROM " + table);
      sql("DELETE FROM mutation_jobs");
      sql("DELETE FROM upload_jobs");
      std::filesystem::remove(container_ / "resolved_temps");
      if (folders) {
        add_folder(node, c.stored_parent, c.stored_name);
        add_folder(kNew, "p1", "a");
      } else {
        add_file(node, c.stored_parent, c.stored_name);
        add_file(kNew, "p1", "a");
      }
      add_job(node, c.mutation_type, c.payload);
      const std::int32_t creation = add_upload(
          R"({"type":")" + kind().name + R"(","parent_id":"p1","file_id":")" + kNew + R"("})");

      mutations::PendingSet set = pending();
      ASSERT_TRUE(write_listing(folders, scope("p1"), "a", set));

      EXPECT_EQ(value("SELECT count(*) FROM " + (folders ? kind().folders : kind().files) +
                          " WHERE " + (folders ? "folder_id" : "file_id") + " = ?",
                      {text(kNew)}),
                "1");
      EXPECT_EQ(value("SELECT json_extract(target_json, '$.file_id') FROM upload_jobs WHERE id = " +
                      std::to_string(creation)),
                kNew);
      EXPECT_EQ(value("SELECT count(*) FROM mutation_jobs WHERE node_id = ?", {text(node)}), "1");
      EXPECT_EQ(container_file("resolved_temps"), "");
    }
  }
  // The older file's upload ended after the walk began and handed it the deletion queued for
  // it: the walk's pending set does not hold that job, the database does.
  sql("DELETE FROM " + kind().files);
  sql("DELETE FROM mutation_jobs");
  std::filesystem::remove(container_ / "resolved_temps");
  add_file(kNew, "p1", "a");
  mutations::PendingSet set = pending();
  add_job("f1", "delete", R"({"Delete":{}})");
  ASSERT_TRUE(write_listing(false, scope("p1"), "a", set));
  EXPECT_EQ(value("SELECT count(*) FROM " + kind().files + " WHERE file_id = ?", {text(kNew)}),
            "1");
  EXPECT_EQ(container_file("resolved_temps"), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PendingJobTest, ::testing::Values(kWorkspace, kShare), kind_name);

}  // namespace
}  // namespace kestro::sync::testing
