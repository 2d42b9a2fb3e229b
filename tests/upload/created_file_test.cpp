// A new file's upload meets a row that no longer stands where the upload puts the file: renamed,
// moved or deleted while the upload was under way, or renamed by the upload for a conflict.
// Once the service has the file, its identifier replaces the temporary one in the row and in
// the jobs waiting for it; a row that a sync wrote meanwhile goes; and a listing that cannot be
// read holds the job back until the switch is made.
#include "upload/created_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_kestro/routes/storage_routes.h"
#include "support/sql_reading/container_rows.h"
#include "support/sql_reading/job_rows.h"
#include "upload_fixture.h"

namespace kestro::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTemp = "temp_f11e0000-0000-4000-8000-000000000001";
constexpr const char* kListRoute = "/v1.0/workspace/{container_id}/storage/{node_id}/list";

class CreatedFileTest : public testing::UploadFixture {
 protected:
  CreatedFileTest() { kestro::testing::install_storage_routes(fake_); }

  void SetUp() override {
    UploadFixture::SetUp();
    kestro::testing::add_fake_node(fake_.account(), "ws1", "fb", "", "fb", true);
  }

  // The new file's upload of "a.txt" into the workspace's top level, and its temporary row.
  std::int32_t new_file(const std::string& row_name = "a.txt",
                        const std::string& row_parent = "ws1",
                        const std::string& file_name = "a.txt") {
    kestro::testing::insert_file(db(), {.kind = "workspace",
                                        .container_id = "ws1",
                                        .file_id = kTemp,
                                        .parent = row_parent,
                                        .name = row_name});
    return insert_job(
        {.file_name = file_name,
         .temp_file_path = stage(std::string(kTemp) + ".tmp", "new contents"),
         .target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"root"}})"});
  }
  std::int32_t change(const std::string& type, const std::string& payload) {
    return kestro::testing::insert_job(db(), {.mutation_type = type,
                                              .container_type = "workspace",
                                              .container_id = "ws1",
                                              .node_type = "file",
                                              .node_id = kTemp,
                                              .payload_json = payload});
  }
  // The service's file made by the upload.
  std::string uploaded_id(const std::string& name = "a.txt") const {
    return fake_.account().read([&](const kestro::testing::AccountData& d) {
      for (const auto& n : d.nodes) {
        if (n.name == name && !n.is_folder) return n.id;
      }
      return std::string();
    });
  }
  std::vector<std::string> file_rows() {
    return column(
        "SELECT file_id || ' ' || name || ' @' || parent || ' ' || version FROM workspace_files "
        "ORDER BY id");
  }
  std::vector<std::string> job_nodes() {
    return column("SELECT mutation_type || ' ' || node_id FROM mutation_jobs ORDER BY id");
  }
  std::string line_file(const std::string& name) {
    std::ifstream in(container() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t listings() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path.ends_with("/list") ? 1 : 0;
    return n;
  }
};

TEST_F(CreatedFileTest, ARenamedOrMovedFileTakesTheServicesIdentifierAndKeepsItsPlace) {
  struct Case {
    const char* name;
    const char* row_name;
    const char* row_parent;
    const char* type;
    const char* payload;
  };
  for (const Case& c : {
           Case{"renamed", "b.txt", "ws1", "rename",
                R"({"Rename":{"old_name":"a.txt","new_name":"b.txt"}})"},
           Case{"moved", "a.txt", "fb", "move",
                R"({"Move":{"old_parent_id":"ws1","new_parent_id":"fb"}})"},
           Case{"renamed back", "a.txt", "ws1", "rename",
                R"({"Rename":{"old_name":"a.txt","new_name":"a.txt"}})"},
       }) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM workspace_files");
    sql("DELETE FROM mutation_jobs");
    fake_.account().update([](kestro::testing::AccountData& d) {
      std::erase_if(d.nodes, [](const auto& n) { return !n.is_folder; });
    });
    const std::int32_t id = new_file(c.row_name, c.row_parent);
    change(c.type, c.payload);

    drive(id);

    EXPECT_FALSE(row_exists(id));
    const std::string real = uploaded_id();
    ASSERT_FALSE(real.empty());
    EXPECT_THAT(file_rows(), ElementsAre(real + " " + c.row_name + " @" + c.row_parent + " 1"));
    EXPECT_THAT(job_nodes(), ElementsAre(std::string(c.type) + " " + real));
    EXPECT_NE(line_file("resolved_temps").find(std::string("wsfile:") + kTemp + "\n"),
              std::string::npos);
    EXPECT_FALSE(system_->arguments_of("signal").empty());
  }
}

TEST_F(CreatedFileTest, ADeletedFilesDeletionIsCarriedToTheUploadedFile) {
  const std::int32_t id = new_file();
  sql("DELETE FROM workspace_files");
  change("delete", R"({"Delete":{}})");

  drive(id);

  EXPECT_THAT(file_rows(), IsEmpty());
  EXPECT_THAT(job_nodes(), ElementsAre("delete " + uploaded_id()));
  EXPECT_EQ(line_file("resolved_temps"), "");
}

TEST_F(CreatedFileTest, AConflictRenameGivesTheRowTheNameTheServiceGaveTheFile) {
  // The upload went out as "a (1).txt" because "a.txt" was taken; nothing else waits.
  const std::int32_t id = new_file("a.txt", "ws1", "a (1).txt");

  drive(id);

  const std::string real = uploaded_id("a (1).txt");
  ASSERT_FALSE(real.empty());
  EXPECT_THAT(file_rows(), ElementsAre(real + " a (1).txt @ws1 1"));
}

TEST_F(CreatedFileTest, AFileWhereTheUploadPutItIsLeftToTheSync) {
  const std::int32_t id = new_file();

  drive(id);

  EXPECT_FALSE(row_exists(id));
  EXPECT_EQ(listings(), 0u);
  EXPECT_THAT(file_rows(), ElementsAre(std::string(kTemp) + " a.txt @ws1 v0"));
}

// The listing after the completion fails: the job is held back (nothing recorded as done) and
// a sync meanwhile writes the listed file as a row of its own, beside the renamed temporary
// row. The repeated completion finds its session done, and the switch then leaves one row.
TEST_F(CreatedFileTest, AFailedListingHoldsTheJobAndTheSwitchLaterDropsTheSyncsRow) {
  const std::int32_t id = new_file("b.txt");
  change("rename", R"({"Rename":{"old_name":"a.txt","new_name":"b.txt"}})");
  fake_.script("GET", kListRoute,
               kestro::testing::ScriptedAnswer::answer(
                   kestro::testing::envelope_error(500, "listing unavailable", 500)));

  for (int i = 0; i < 5 && state_of(id) != "\"Completing\""; ++i) ASSERT_TRUE(visit(id));
  ASSERT_TRUE(visit(id));  // the completion goes through, the listing fails

  EXPECT_TRUE(row_exists(id));
  EXPECT_EQ(status_of(id), "retrying");
  EXPECT_THAT(transfers(), IsEmpty());
  const std::string real = uploaded_id();
  ASSERT_FALSE(real.empty());
  kestro::testing::insert_file(db(), {.kind = "workspace",
                                      .container_id = "ws1",
                                      .file_id = real,
                                      .parent = "ws1",
                                      .name = "a.txt"});

  drive(id);

  EXPECT_FALSE(row_exists(id));
  EXPECT_THAT(file_rows(), ElementsAre(real + " b.txt @ws1 1"));
  EXPECT_THAT(job_nodes(), ElementsAre("rename " + real));
  EXPECT_EQ(transfers().size(), 1u);
  EXPECT_EQ(requests_on("/v1.0/upload").size(), 1u);  // one session: the file went up once
}

}  // namespace
}  // namespace kestro::upload
