// The whole road of a local folder tree with a file in it: folder a, folder a/b inside it and a
// file to upload into b, all queued under temporary ids. The background tasks run as the
// application starts them (connectivity monitor, mutation processor, upload processor) on the
// manual clock against the fake service: the folders are created in order, each resolution
// rewrites the ids the later jobs hold, and the upload processor puts the file into the real b.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "jobs/upload/enqueue.h"
#include "mutations/hooks.h"
#include "processor_fixture.h"
#include "session/background.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "upload/processor.h"

namespace kestro::mutations {
namespace {

using testing::AccountData;
using testing::FakeNode;
using namespace std::chrono_literals;

constexpr const char* kChainTempA = "temp_aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kChainTempB = "temp_bbbbbbbb-0000-4000-8000-00000000000b";

class ChainTest : public testing::ProcessorFixture {
 protected:
  ChainTest() { kestro::testing::install_upload_routes(fake_); }
  ~ChainTest() override { finish(); }

  std::string real_id_of(const std::string& name) const {
    return fake_.account().read([&](const AccountData& d) {
      for (const FakeNode& n : d.nodes) {
        if (n.name == name) return n.id;
      }
      return std::string();
    });
  }
  std::string parent_of(const std::string& name) const {
    return fake_.account().read([&](const AccountData& d) {
      for (const FakeNode& n : d.nodes) {
        if (n.name == name) return n.parent_id;
      }
      return std::string("none");
    });
  }
};

TEST_F(ChainTest, FoldersAreCreatedInOrderAndTheFileIsUploadedIntoTheRealFolder) {
  add_node("ws1", "fa", "", "fa", true);
  add_folder_row(kChainTempA, "fa", "a");
  add_folder_row(kChainTempB, kChainTempA, "b");
  const std::int32_t a = add_job(
      "mkdir", kChainTempA,
      std::string(R"({"Mkdir":{"parent_id":"fa","name":"a","temp_id":")") + kChainTempA + "\"}}");
  const std::int32_t b = add_job("mkdir", kChainTempB,
                                 std::string(R"({"Mkdir":{"parent_id":")") + kChainTempA +
                                     R"(","name":"b","temp_id":")" + kChainTempB + "\"}}");
  const std::filesystem::path staged = container() / "uploads" / "report.txt";
  std::filesystem::create_directories(staged.parent_path());
  std::ofstream(staged, std::ios::binary) << "quarterly figures";
  ASSERT_TRUE(upload::enqueue_upload_job(db(), "report.txt", staged.string(),
                                         upload::AddToWorkspace{"ws1", kChainTempB}, clock_));

  install_mutation_hooks(hooks_);
  hooks_.run_upload_processor = upload::run_upload_processor;
  session::start_background_processors_once(app());

  // The connectivity monitor, the mutation processor and the upload processor each wait on the
  // clock; every step lets their waits end and waits until all three wait again.
  bool uploaded = false;
  for (int step = 0; step < 40 && !uploaded; ++step) {
    ASSERT_TRUE(clock_.wait_for_sleepers(3));
    clock_.advance(5s);
    uploaded = fake_.account().read(
        [](const AccountData& d) { return !d.uploads.empty() && d.uploads.front().completed; });
  }
  ASSERT_TRUE(uploaded) << log_.dump();
  ASSERT_TRUE(clock_.wait_for_sleepers(3));

  const std::string real_a = real_id_of("a");
  const std::string real_b = real_id_of("b");
  ASSERT_FALSE(real_a.empty());
  ASSERT_FALSE(real_b.empty());
  EXPECT_EQ(parent_of("a"), "fa");
  EXPECT_EQ(parent_of("b"), real_a);
  EXPECT_EQ(parent_of("report.txt"), real_b);

  // Executed in order, each against the real parent.
  std::vector<std::string> calls;
  for (const auto& r : fake_.requests()) {
    if (r.method == "POST" && r.path != "/current/ping/") calls.push_back(r.path);
  }
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "/v1.0/workspace/ws1/storage/fa/createfolder");
  EXPECT_EQ(calls[1], "/v1.0/workspace/ws1/storage/" + real_a + "/createfolder");
  EXPECT_EQ(calls[2], "/v1.0/upload");
  const auto session = fake_.account().read([](const AccountData& d) { return d.uploads.front(); });
  EXPECT_EQ(session.folder_id, real_b);

  // The temporary ids are resolved everywhere.
  EXPECT_EQ(job(a), "pushed \"Pushed\"");
  EXPECT_EQ(job(b), "pushed \"Pushed\"");
  EXPECT_EQ(job_column(a, "node_id"), real_a);
  EXPECT_EQ(job_column(b, "node_id"), real_b);
  EXPECT_THAT(column("SELECT folder_id FROM workspace_folders ORDER BY folder_id"),
              ::testing::UnorderedElementsAre(real_a, real_b));
  EXPECT_EQ(value("SELECT parent FROM workspace_folders WHERE folder_id = ?", {text(real_b)}),
            real_a);
}

}  // namespace
}  // namespace kestro::mutations
