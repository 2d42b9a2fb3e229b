// New files renamed, moved or deleted before their upload has reached the service, on their
// whole road: the extension process writes the rows and jobs, the main application's
// background processors carry them out against the fake service, and the next sync leaves one
// row per file. Each case ends with one file at the service under its last name and folder,
// with its contents, or with none for a deletion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/end_to_end/changes_fixture.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/sql_reading/sql_reading.h"
#include "sync/cycle/sync_cycle.h"

namespace kestro::extension::testing {
namespace {

using kestro::testing::ScriptedAnswer;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// The first sync's tree of the fixture's account.
const std::vector<std::string> kFirstTree = {
    "w1:docs/",     "w1:docs/specs/", "w1:docs/plan.pdf", "w1:README.md", "w1:old.txt",
    "w1:trash.txt", "w2:keep.txt",    "s1:shared.txt",    "s1:Handouts/", "s1:Handouts/h1.txt"};

std::vector<std::string> with(std::vector<std::string> tree,
                              std::initializer_list<const char*> added) {
  tree.insert(tree.end(), added.begin(), added.end());
  return tree;
}

class NewFileChangesEndToEnd : public ChangesEndToEnd {
 protected:
  std::string create(const std::string& parent, const std::string& name,
                     const std::string& contents) {
    return created_id(
        call("create_item", arguments({{"parent", parent},
                                       {"filename", name},
                                       {"contents", local_file(name, contents).string()}})));
  }
  std::string count(const std::string& query) {
    return kestro::testing::value(db_.connection(), query);
  }
  // The processors' work carried out, then a sync of everything.
  void finish_and_sync() {
    ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
    clock_.advance(2s);
    sync::run_sync_cycle(app(), services_);
  }
  // The database mirrors the service, no temporary row is left and nothing waits.
  void expect_mirrored(const std::vector<std::string>& expected) {
    EXPECT_THAT(service_tree(), UnorderedElementsAreArray(expected));
    EXPECT_THAT(database_tree(), UnorderedElementsAreArray(expected));
    EXPECT_EQ(count("SELECT count(*) FROM workspace_files WHERE file_id LIKE 'temp%'"), "0");
    EXPECT_EQ(count("SELECT count(*) FROM share_files WHERE file_id LIKE 'temp%'"), "0");
    EXPECT_EQ(count("SELECT count(*) FROM mutation_jobs"), "0");
    EXPECT_EQ(count("SELECT count(*) FROM upload_jobs"), "0");
    EXPECT_TRUE(std::filesystem::is_empty(container() / "uploads"));
  }
  std::size_t upload_sessions() const {
    return fake_.account().read([](const AccountData& d) { return d.uploads.size(); });
  }
  std::vector<std::string> storage_changes() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.method == "POST" && r.path.find("/storage/") != std::string::npos)
        out.push_back(r.path);
    }
    return out;
  }
};

TEST_F(NewFileChangesEndToEnd, ChangesBeforeTheUploadStartsGoOutWithTheUpload) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string renamed = create("wsf:docs", "notes.txt", "meeting notes");
  call("modify_item", arguments({{"identifier", renamed}, {"filename", "minutes.txt"}}));
  const std::string moved = create("ws:w1", "draft.txt", "the draft");
  call("modify_item",
       arguments({{"identifier", moved}, {"filename", "final.txt"}, {"parent", "wsf:docs"}}));
  const std::string elsewhere = create("ws:w1", "elsewhere.txt", "for design");
  EXPECT_EQ(
      error_of("modify_item", arguments({{"identifier", elsewhere}, {"parent", "ws:w2"}})).code,
      -1005);
  const std::string dropped = create("share:s1", "gone.txt", "never sent");
  call("delete_item", arguments({{"identifier", dropped}}));
  EXPECT_EQ(count("SELECT count(*) FROM mutation_jobs"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM upload_jobs"), "3");

  ASSERT_NO_FATAL_FAILURE(finish_and_sync());

  expect_mirrored(
      with(kFirstTree, {"w1:docs/minutes.txt", "w1:docs/final.txt", "w2:elsewhere.txt"}));
  EXPECT_EQ(service_contents("minutes.txt"), "meeting notes");
  EXPECT_EQ(service_contents("final.txt"), "the draft");
  EXPECT_EQ(service_contents("elsewhere.txt"), "for design");
  EXPECT_EQ(upload_sessions(), 3u);
  EXPECT_THAT(storage_changes(), IsEmpty());  // no rename, move, transfer or delete was needed
}

TEST_F(NewFileChangesEndToEnd, ChangesAfterTheUploadStartedReachTheUploadedFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string renamed = create("ws:w1", "r.txt", "renamed later");
  const std::string moved = create("ws:w1", "m.txt", "moved later");
  const std::string both = create("wsf:docs", "b.txt", "renamed and moved later");
  const std::string deleted = create("share:s1", "d.txt", "deleted later");
  // Every upload has opened its session under the first name and folder.
  ASSERT_NO_FATAL_FAILURE(run_processors_until([&] {
    return count("SELECT count(*) FROM upload_jobs WHERE api_session_id IS NOT NULL") == "4";
  }));

  call("modify_item", arguments({{"identifier", renamed}, {"filename", "renamed.txt"}}));
  call("modify_item", arguments({{"identifier", moved}, {"parent", "wsf:docs"}}));
  call("modify_item",
       arguments({{"identifier", both}, {"filename", "top.txt"}, {"parent", "ws:w1"}}));
  call("delete_item", arguments({{"identifier", deleted}}));
  EXPECT_EQ(count("SELECT group_concat(mutation_type, ',') FROM (SELECT mutation_type FROM "
                  "mutation_jobs ORDER BY id)"),
            "rename,move,rename_and_move,delete");

  ASSERT_NO_FATAL_FAILURE(finish_and_sync());

  expect_mirrored(with(kFirstTree, {"w1:renamed.txt", "w1:docs/m.txt", "w1:top.txt"}));
  EXPECT_EQ(service_contents("renamed.txt"), "renamed later");
  EXPECT_EQ(service_contents("m.txt"), "moved later");
  EXPECT_EQ(service_contents("top.txt"), "renamed and moved later");
  EXPECT_EQ(service_contents("d.txt"), "<none>");
  EXPECT_EQ(upload_sessions(), 4u);
  // What the extension lists is the service's tree, under the service's identifiers.
  const json::Value top = call("enumerate_items", arguments({{"container", "ws:w1"}}));
  std::vector<std::string> names;
  for (const json::Value& item : top.find("items")->as_array()) {
    EXPECT_THAT(item.find("identifier")->as_string(), Not(::testing::HasSubstr("temp_")));
    names.push_back(item.find("filename")->as_string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("docs", "README.md", "old.txt", "trash.txt",
                                                     "renamed.txt", "top.txt"));
}

// The listing that gives the uploaded file its identifier fails; a full sync then finds the
// file under its first name beside the renamed local row (two entries for a moment). The
// repeated completion makes the switch, and one file is left, under the last name.
TEST_F(NewFileChangesEndToEnd, AFailedLookupAndASyncMeanwhileStillEndInOneFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = create("ws:w1", "a.txt", "first words");
  ASSERT_NO_FATAL_FAILURE(run_processors_until([&] {
    return count("SELECT count(*) FROM upload_jobs WHERE api_session_id IS NOT NULL") == "1";
  }));
  call("modify_item", arguments({{"identifier", id}, {"filename", "b.txt"}}));
  fake_.script(
      "GET", "/v1.0/workspace/{container_id}/storage/{node_id}/list",
      ScriptedAnswer::answer(kestro::testing::envelope_error(500, "listing unavailable", 500)));
  ASSERT_NO_FATAL_FAILURE(run_processors_until(
      [&] { return count("SELECT status_category FROM upload_jobs") == "retrying"; }));
  EXPECT_EQ(service_contents("a.txt"), "first words");

  clock_.advance(2s);
  sync::run_sync_cycle(app(), services_);
  EXPECT_THAT(database_tree(), Contains("w1:a.txt"));
  EXPECT_THAT(database_tree(), Contains("w1:b.txt"));

  ASSERT_NO_FATAL_FAILURE(finish_and_sync());

  expect_mirrored(with(kFirstTree, {"w1:b.txt"}));
  EXPECT_EQ(service_contents("b.txt"), "first words");
  EXPECT_EQ(upload_sessions(), 1u);
}

}  // namespace
}  // namespace kestro::extension::testing
