// A file the service refuses for good is not lost: after its job fails, its contents are in
// the recovered-files folder under its own name, and one notification says where.
#include "upload/recovered_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_kestro/routes/envelope.h"
#include "upload_fixture.h"

namespace kestro::upload {
namespace {

using log::Level;

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class RecoveredFilesTest : public testing::UploadFixture {
 protected:
  void SetUp() override {
    testing::UploadFixture::SetUp();
    processor().recovered_folder = recovered_;
  }

  // A new file in share "s1" whose next visit opens its upload session.
  std::int32_t new_file(const std::string& name, const std::string& contents) {
    const std::string staged = stage("staged-" + std::to_string(++staged_count_), contents);
    return insert_job(
        {.file_name = name,
         .temp_file_path = staged,
         .file_size = static_cast<std::int64_t>(contents.size()),
         .target_json = R"({"AddToShare":{"share_id":"s1","parent_folder_id":"root"}})",
         .state_json = "\"CreatingSession\""});
  }
  // The service no longer counts the user as a member of the share.
  void refuse_membership() {
    fake_.script("POST", "/v1.0/upload",
                 kestro::testing::ScriptedAnswer::answer(
                     kestro::testing::envelope_error(1604, "not a member of this share", 403)));
  }

  std::filesystem::path recovered_ = home_ / "Library/CloudStorage/Recovered from Kestro";
  int staged_count_ = 0;
};

TEST_F(RecoveredFilesTest, ARefusedNewFileIsKeptUnderItsNameAndNotifiedOnce) {
  const auto first = new_file("report.pdf", "first contents");
  const auto second = new_file("report.pdf", "second contents");
  for (const auto id : {first, second}) {
    refuse_membership();
    ASSERT_TRUE(visit(id));
    EXPECT_EQ(status_of(id), "failed") << state_of(id);
  }
  EXPECT_EQ(read(recovered_ / "report.pdf"), "first contents");
  EXPECT_EQ(read(recovered_ / "report (2).pdf"), "second contents");
  EXPECT_EQ(std::filesystem::status(recovered_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{
                "Kestro|\u201creport.pdf\u201d could not be sent to Kestro. A copy is in "
                "\u201cRecovered from Kestro\u201d as \u201creport.pdf\u201d.",
                "Kestro|\u201creport.pdf\u201d could not be sent to Kestro. A copy is in "
                "\u201cRecovered from Kestro\u201d as \u201creport (2).pdf\u201d."}));
  // The staged copies stay with their jobs; a later visit of a failed job keeps nothing again.
  EXPECT_TRUE(std::filesystem::exists(job_row(first).temp_file_path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(recovered_),
                          std::filesystem::directory_iterator()),
            2);
}

// Whatever the row says, the copy is one plain name inside the folder, and a folder that is a
// link or a staged copy that is gone keeps nothing.
TEST_F(RecoveredFilesTest, TheRowCannotPutTheCopyElsewhere) {
  const auto hostile = new_file("../../escaped.txt", "kept");
  refuse_membership();
  ASSERT_TRUE(visit(hostile));
  EXPECT_EQ(read(recovered_ / "escaped.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library/escaped.txt"));

  const auto gone = new_file("gone.txt", "x");
  std::filesystem::remove(job_row(gone).temp_file_path);
  EXPECT_EQ(keep_unsent_contents(processor(), job_row(gone)), std::nullopt);

  std::filesystem::remove_all(recovered_);
  std::filesystem::create_directories(home_ / "elsewhere");
  std::filesystem::create_directory_symlink(home_ / "elsewhere", recovered_);
  const auto linked = new_file("linked.txt", "y");
  EXPECT_EQ(keep_unsent_contents(processor(), job_row(linked)), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(home_ / "elsewhere"));
  EXPECT_TRUE(log_.contains(Level::Error, kProcessorTarget,
                            "Failed to keep the contents of an upload that failed"));
  EXPECT_EQ(notifications().size(), 1u);
}

}  // namespace
}  // namespace kestro::upload
