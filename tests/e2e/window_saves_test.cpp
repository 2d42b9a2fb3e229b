// Saves between a file's close() and its upload, in the user's world (the application's paced
// queue): an append and a rewrite while the file waits for its upload and right after it each
// read right and end at the service once; a save whose upload fails for good stays the file in
// the folder, with the sync-error emblem the file manager shows, and the window's transfers
// list says why; a file written anew where a deleted one waits to go is a file of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_kestro/routes/event_routes.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "support/user_world/user_world.h"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class WindowSaves : public UserWorld {
 protected:
  // Writes `bytes` as one program's open, write and close (O_TRUNC or O_APPEND).
  void save(const std::string& relative, const std::string& bytes, int how = O_TRUNC) {
    const int fd = ::open(at(relative).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0644);
    ASSERT_GE(fd, 0) << relative << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::close(fd), 0) << relative << ": " << std::strerror(errno);
  }
  // The failed transfers the window's transfers list shows: file name and reason.
  std::vector<std::vector<std::string>> failed_transfers() const {
    std::optional<db::DbPool> pool = open_user_database(
        home_ / "Library/Group Containers/K4T7R2M9QZ.kestro.desktop/user-1/sync_v1.db");
    if (!pool) return {};
    auto connection = pool->get();
    if (!connection) return {};
    return rows(**connection,
                "SELECT file_name, error_message FROM transfer_history WHERE status = 'failed' "
                "ORDER BY file_name");
  }
  std::string emblems(const std::string& relative) {
    return gio_attribute(at(relative), "metadata::emblems");
  }
};

TEST_F(WindowSaves, AppendsAndRewritesEndRightAndASaveThatCannotBeSentStaysTheFileAndSaysWhy) {
  const std::string kept = service_contents("ws-design", "Project 1/Part 1/notes-01.txt");
  ASSERT_NE(kept, "<none>");
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  // The service answers 500 to every upload session for these two, so the queue's retries run
  // out; the others go through.
  fake_.script("POST", "/v1.0/upload",
               ScriptedAnswer::status(500).forever().only_for([](const RecordedRequest& r) {
                 const std::string name = r.form_value("name").value_or("");
                 return name == "notes-01.txt" || name == "draft.txt";
               }));
  const std::string replaced = "Acme Studio/Design/Project 1/Part 1/notes-01.txt";
  const std::string draft = "Acme Studio/Design/draft.txt";
  const std::string log = "Acme Studio/Design/log.txt";
  const std::string rewritten = "Acme Studio/Design/rewritten.txt";
  save(replaced, "saved, never uploaded");
  save(draft, "new, never uploaded");
  save(log, "one");
  save(rewritten, "first version");
  std::map<std::string, std::string> files = {{replaced, "saved, never uploaded"},
                                              {draft, "new, never uploaded"},
                                              {log, "one"},
                                              {rewritten, "first version"}};
  std::vector<std::string> wrong;
  const auto closed = std::chrono::steady_clock::now();
  read_back_until(
      files, [&] { return std::chrono::steady_clock::now() - closed >= 8s; }, 30s, wrong, 1s);

  // In the window: nothing of them at the service yet.
  ASSERT_FALSE(service_node("ws-design", "log.txt")) << "uploaded before the window's changes";
  ASSERT_FALSE(service_node("ws-design", "rewritten.txt"));
  save(log, " two", O_APPEND);
  save(rewritten, "second");
  files[log] = "one two";
  files[rewritten] = "second";
  EXPECT_TRUE(read_back_until(
      files,
      [&] {
        return service_contents("ws-design", "log.txt") == "one two" &&
               service_contents("ws-design", "rewritten.txt") == "second";
      },
      8min, wrong, 250ms))
      << extension_log();
  const std::optional<FakeNode> log_node = service_node("ws-design", "log.txt");
  const std::optional<FakeNode> rewritten_node = service_node("ws-design", "rewritten.txt");
  ASSERT_TRUE(log_node && rewritten_node);

  // Right after the upload, the same again.
  save(log, " three", O_APPEND);
  save(rewritten, "third");
  files[log] = "one two three";
  files[rewritten] = "third";
  EXPECT_TRUE(read_back_until(
      files,
      [&] {
        if (service_contents("ws-design", "log.txt") != "one two three" ||
            service_contents("ws-design", "rewritten.txt") != "third" ||
            failed_transfers().size() < 2)
          return false;
        // The mount learns of the failures at a listing.
        ok_output({"ls", "-l", at("Acme Studio/Design").string(),
                   at("Acme Studio/Design/Project 1/Part 1").string()});
        return emblems(replaced).find("emblem-important") != std::string::npos &&
               emblems(draft).find("emblem-important") != std::string::npos;
      },
      10min, wrong))
      << ::testing::PrintToString(failed_transfers()) << "\n"
      << extension_log();
  EXPECT_THAT(wrong, IsEmpty()) << extension_log();

  // One change at the service per save: the window's change may join the first upload.
  for (const auto& [name, node] :
       {std::pair{"log.txt", log_node}, {"rewritten.txt", rewritten_node}}) {
    EXPECT_EQ(service_node("ws-design", name)->id, node->id) << name << " was made again";
    EXPECT_GE(completed_uploads_of(name), 2u) << name;
    EXPECT_LE(completed_uploads_of(name), 3u) << name;
  }
  EXPECT_FALSE(service_node("ws-design", "log (1).txt"));
  EXPECT_FALSE(service_node("ws-design", "rewritten (1).txt"));

  // The saves that could not be sent: the folder shows them, the service never had them, and
  // the transfers list names each with the reason.
  EXPECT_THAT(ok_output({"ls", at("Acme Studio/Design").string()}), HasSubstr("draft.txt"));
  EXPECT_EQ(service_contents("ws-design", "Project 1/Part 1/notes-01.txt"), kept);
  EXPECT_FALSE(service_node("ws-design", "draft.txt"));
  EXPECT_EQ(completed_uploads_of("notes-01.txt") + completed_uploads_of("draft.txt"), 0u);
  std::map<std::string, std::string> reasons;
  for (const std::vector<std::string>& row : failed_transfers()) reasons[row[0]] = row[1];
  EXPECT_THAT(reasons["notes-01.txt"], HasSubstr("Max retries exceeded"));
  EXPECT_THAT(reasons["draft.txt"], HasSubstr("Max retries exceeded"));
}

TEST_F(WindowSaves, AFileWrittenAnewUnderTheNameOfOneOnItsWayOutIsANewFileAtTheService) {
  // git's checkout and merge: the old file is deleted and a new one written under its name, and
  // again a moment later. The service still lists the old one while its deletion is on its way:
  // a sync then must not take the new file for it, and the new file can be deleted and written
  // again in its turn.
  const std::string relative = "Project 1/Part 1/notes-01.txt";
  const std::optional<FakeNode> old = service_node("ws-design", relative);
  ASSERT_TRUE(old);
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  fake_.script("DELETE", "/v1.0/workspace/{container_id}/storage/{node_id}/delete",
               ScriptedAnswer::hold_then_route());
  const std::string path = "Acme Studio/Design/" + relative;
  ASSERT_EQ(::unlink(at(path).c_str()), 0) << std::strerror(errno);
  save(path, "written anew");
  ASSERT_TRUE(fake_.wait_for_held(1, 2min)) << extension_log();

  // A change beside it at the service: the sync lists the folder, the old file still in it.
  FakeNode beside;
  beside.id = "beside-1";
  beside.container_id = "ws-design";
  beside.parent_id = old->parent_id;
  beside.name = "beside.txt";
  beside.contents = "beside";
  fake_.account().update([&](AccountData& data) {
    data.nodes.push_back(beside);
    ++data.listing_generation;
  });
  add_fake_activity(fake_.account(), "ws-design", "beside-1");
  const fs::path part = at("Acme Studio/Design/Project 1/Part 1");
  EXPECT_TRUE(eventually([&] { return fs::exists(part / "beside.txt"); }, 2min)) << extension_log();
  EXPECT_EQ(::unlink(at(path).c_str()), 0) << std::strerror(errno) << "\n" << extension_log();
  save(path, "written once more");
  fake_.release_hangs();

  std::vector<std::string> wrong;
  EXPECT_TRUE(read_back_until(
      {{path, "written once more"}},
      [&] { return service_contents("ws-design", relative) == "written once more"; }, 8min, wrong))
      << extension_log();
  EXPECT_THAT(wrong, IsEmpty()) << extension_log();
  const std::optional<FakeNode> anew = service_node("ws-design", relative);
  ASSERT_TRUE(anew);
  EXPECT_NE(anew->id, old->id);
  EXPECT_LE(completed_uploads_of("notes-01.txt"), 2u);  // one per save at most
  EXPECT_EQ(::unlink(at(path).c_str()), 0) << std::strerror(errno) << "\n" << extension_log();
  EXPECT_TRUE(eventually([&] { return !service_node("ws-design", relative); }, 4min))
      << extension_log();
}

}  // namespace
}  // namespace kestro::testing
