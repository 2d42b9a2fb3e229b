// The extension process's changes on their whole road: the system's calls reach the
// `KestroFileProvider` process through its host socket, the process writes rows and jobs into
// the database that the main application's real sync filled from the fake service, the main
// application's background processors (started as the application starts them, on the manual
// clock) carry the jobs out against the fake service, and the next sync leaves the database
// mirroring the service's tree. Also: content downloads in ranges and the custom action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "core/json/writer.h"
#include "extension/end_to_end/changes_fixture.h"
#include "mutations/hooks.h"
#include "session/background.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "support/files/pattern_bytes.h"
#include "support/node_trees/node_trees.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "sync/cycle/sync_cycle.h"
#include "upload/processor.h"

namespace kestro::extension::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;
namespace fp = platform::fileprovider;
using kestro::testing::AccountData;
using kestro::testing::FakeNode;
using kestro::testing::pattern_bytes;
using kestro::testing::ScriptedAnswer;

// 20 MiB is 20971520 bytes, exactly five ranges of 4194304, so there is no shorter range at the
// end. The file is fetched twice, first from the service and then from the copy kept on disk.
TEST_F(ChangesEndToEnd, DownloadsTwentyMebibytesInFourMebibyteRanges) {
  const std::string contents = pattern_bytes(20 * 1024 * 1024);
  FakeNode big;
  big.id = "big";
  big.container_id = "w1";
  big.name = "big.bin";
  big.contents = contents;
  // The node has to exist before start(), whose first sync brings it into the database that the
  // extension reads.
  kestro::testing::add_fake_node(fake_.account(), big);
  ASSERT_NO_FATAL_FAILURE(start());
  fake_.clear_requests();

  json::Value answer = call("fetch_contents", arguments({{"identifier", "wsfile:big"}}));
  ASSERT_TRUE(answer.is_object());
  const std::filesystem::path path = answer.find("path")->as_string();
  EXPECT_EQ(answer.find("item")->find("identifier")->as_string(), "wsfile:big");
  // Comparing digests keeps a mismatch readable: two short strings are printed instead of 20 MiB.
  EXPECT_EQ(kestro::testing::fake_sha256_hex(read_file(path)),
            kestro::testing::fake_sha256_hex(contents));
  // The name is the identifier with its colon turned into an underscore, then the digest of the
  // contents, then the extension. Equal contents therefore lead to the same path, which the second
  // fetch below relies on.
  EXPECT_EQ(path.filename().string(),
            "wsfile_big_" + kestro::testing::fake_sha256_hex(contents) + ".bin");
  // Each entry is the start and length of the query followed by the Range header, whose end is
  // inclusive: start 4194304 plus length 4194304 ends at 8388607. ElementsAre also fixes the order
  // of the requests.
  EXPECT_THAT(read_ranges(),
              ElementsAre("0+4194304 bytes=0-4194303", "4194304+4194304 bytes=4194304-8388607",
                          "8388608+4194304 bytes=8388608-12582911",
                          "12582912+4194304 bytes=12582912-16777215",
                          "16777216+4194304 bytes=16777216-20971519"));
  // In SQL a null makes the whole concatenation null, so the empty error message is turned into a
  // dash first.
  EXPECT_EQ(
      kestro::testing::value(db_.connection(),
                             "SELECT direction || ' ' || status || ' ' || file_name || ' ' || "
                             "file_size || ' ' || workspace_id || ' ' || "
                             "coalesce(error_message, '-') FROM transfer_history "
                             "WHERE direction = 'download' AND file_name = 'big.bin'"),
      "download completed big.bin 20971520 w1 -");
  // No partial file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();

  // The same contents again: the cached copy, no request, and a completed row all the same.
  fake_.clear_requests();
  EXPECT_EQ(
      call("fetch_contents", arguments({{"identifier", "wsfile:big"}})).find("path")->as_string(),
      path.string());
  EXPECT_THAT(read_ranges(), IsEmpty());
  // One row for each call: serving the cached copy adds a second row and leaves the first as it
  // was.
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT group_concat(status) FROM transfer_history WHERE "
                                   "direction = 'download' AND file_name = 'big.bin'"),
            "completed,completed");
}

// 9 MiB needs three ranges, two of 4 MiB and one of 1 MiB. The second is cut short, and the
// message calls it 1/3 because chunks are counted from zero.
TEST_F(ChangesEndToEnd, AShortRangeFailsTheDownloadAndLeavesNoFile) {
  FakeNode file;
  file.id = "short";
  file.container_id = "w1";
  file.name = "short.dat";
  file.contents = pattern_bytes(9 * 1024 * 1024);
  kestro::testing::add_fake_node(fake_.account(), file);
  ASSERT_NO_FATAL_FAILURE(start());
  // The first range is answered in full, the second with fewer bytes than asked for.
  ScriptedAnswer in_full;
  // This scripted answer hands the request on to the ordinary route. It is there to use up the
  // first turn, so that the cut answer meets the second range.
  in_full.then_route = true;
  fake_.script("GET", "/v1.0/workspace/{container_id}/storage/{node_id}/read", in_full);
  kestro::testing::FakeResponse cut;
  // The status reports success, so only the check of the body's length can reveal the missing
  // bytes.
  cut.status = 206;
  cut.content_type = "application/octet-stream";
  cut.body = std::string(1000, 'x');
  fake_.script("GET", "/v1.0/workspace/{container_id}/storage/{node_id}/read",
               ScriptedAnswer::answer(cut));
  fp::ProviderError error = error_of("fetch_contents", arguments({{"identifier", "wsfile:short"}}));
  EXPECT_EQ(error.domain, "NSFileProviderErrorDomain");
  EXPECT_EQ(error.code, -1004);
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT status || ': ' || error_message FROM transfer_history "
                                   "WHERE file_name = 'short.dat'"),
            "failed: Chunk 1/3 download failed: the answer holds 1000 bytes, 4194304 were asked "
            "for");
  // The failed call gives no path to look beside, so the whole home folder is searched for names
  // that begin with the identifier's file form.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("wsfile_short_")) << entry.path();
  }
}

// Runs in three stages, each checked before the next: the calls change rows and queue jobs, the
// processors carry the jobs to the service, and a sync reads the result back. Nothing queued is
// sent until run_processors_until_idle(), so the checks before it see local state only.
TEST_F(ChangesEndToEnd, ChangesReachTheServiceAndTheNextSyncMirrorsThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Creations: a folder at a workspace's top, a file in a folder, a file at a share's top.
  const std::string folder =
      created_id(call("create_item", arguments({{"parent", "ws:w1"}, {"filename", "New Folder"}})));
  // The service has not seen the folder yet, so it carries a temporary id made on this side.
  EXPECT_TRUE(folder.starts_with("wsf:temp_")) << folder;
  const std::string notes = created_id(call(
      "create_item", arguments({{"parent", "wsf:docs"},
                                {"filename", "notes.txt"},
                                {"contents", local_file("notes.txt", "fresh notes").string()}})));
  EXPECT_TRUE(notes.starts_with("wsfile:temp_")) << notes;
  created_id(call("create_item",
                  arguments({{"parent", "share:s1"},
                             {"filename", "hello.txt"},
                             {"contents", local_file("hello.txt", "hello share").string()}})));
  // Two of the three creations have contents, and each of those has its bytes copied into the
  // uploads folder; the new folder queues no upload.
  EXPECT_EQ(kestro::testing::value(
                db_.connection(), "SELECT count(*) FROM upload_jobs WHERE temp_file_path LIKE ?",
                {kestro::testing::text((container() / "uploads").string() + "/temp_%.tmp")}),
            "2");
  // New contents, a rename, a move, a rename with a move, a move into another container.
  call("modify_item", arguments({{"identifier", "wsfile:readme"},
                                 {"contents", local_file("README.md", "new readme").string()}}));
  // The answer already shows the new name, although the rename is still only a queued job.
  EXPECT_EQ(call("modify_item",
                 arguments({{"identifier", "wsfile:old"}, {"filename", "old-renamed.txt"}}))
                .find("item")
                ->find("filename")
                ->as_string(),
            "old-renamed.txt");
  EXPECT_EQ(call("modify_item", arguments({{"identifier", "wsfile:plan"}, {"parent", "ws:w1"}}))
                .find("item")
                ->find("parent")
                ->as_string(),
            "ws:w1");
  // Name and parent change in one call, which must queue a single rename_and_move job and not a
  // rename followed by a move.
  call("modify_item",
       arguments(
           {{"identifier", "wsf:specs"}, {"filename", "Specifications"}, {"parent", "ws:w1"}}));
  EXPECT_EQ(
      error_of("modify_item", arguments({{"identifier", "shfile:shared"}, {"parent", "ws:w2"}}))
          .code,
      -1005);  // gone from its container until the transfer is carried out
  // Deletions: a file, and a folder with a file inside.
  call("delete_item", arguments({{"identifier", "wsfile:trash"}}));
  call("delete_item", arguments({{"identifier", "shf:sfolder"}}));
  // Deleting the folder removes the row of the file inside it at once, while only one delete job,
  // for the folder itself, is queued.
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT count(*) FROM share_files WHERE file_id = 'hfile'"),
            "0");
  // The inner query sorts by id because group_concat promises no order of its own. The list
  // follows the calls above; the two file creations and the new readme contents are missing from
  // it because they are upload jobs.
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT group_concat(mutation_type, ',') FROM (SELECT "
                                   "mutation_type FROM mutation_jobs ORDER BY id)"),
            "mkdir,rename,move,rename_and_move,transfer,delete,delete");

  // Idle means that no upload job is left and that each remaining mutation job is marked pushed;
  // pushed jobs do not hold the run up.
  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  // Entries are container, colon and path, with a slash after folders. plan.pdf and Specifications
  // have left docs, shared.txt has gone from s1 to w2, and trash.txt and Handouts are gone along
  // with the file inside.
  const std::vector<std::string> expected = {
      "w1:docs/",      "w1:docs/notes.txt",  "w1:README.md",   "w1:old-renamed.txt",
      "w1:plan.pdf",   "w1:Specifications/", "w1:New Folder/", "w2:keep.txt",
      "w2:shared.txt", "s1:hello.txt"};
  EXPECT_THAT(service_tree(), UnorderedElementsAreArray(expected));
  // The tree holds names only, so the uploaded bytes need checks of their own.
  EXPECT_EQ(service_contents("README.md"), "new readme");
  EXPECT_EQ(service_contents("notes.txt"), "fresh notes");

  clock_.advance(2s);
  sync::run_sync_cycle(app(), services_);
  // The same list must now hold for the database, so a created item left under its temporary id
  // beside its synced row would show up as an extra entry.
  EXPECT_THAT(database_tree(), UnorderedElementsAreArray(expected));
  for (const char* table :
       {"workspace_folders", "workspace_files", "share_folders", "share_files"}) {
    // The id column is named after the kind of row, which the table's name ends with.
    const std::string key = std::string(table).ends_with("folders") ? "folder_id" : "file_id";
    EXPECT_EQ(
        kestro::testing::value(db_.connection(), "SELECT count(*) FROM " + std::string(table) +
                                                     " WHERE " + key + " LIKE 'temp%'"),
        "0")
        << table;
  }
  // The copies made for the uploads must be removed once they have been sent.
  EXPECT_TRUE(std::filesystem::is_empty(container() / "uploads"));
  // What the extension lists now is the service's tree.
  std::vector<std::string> names;
  // Only the direct children of w1 are listed, so notes.txt in docs does not appear.
  const json::Value listed = call("enumerate_items", arguments({{"container", "ws:w1"}}));
  for (const json::Value& item : listed.find("items")->as_array())
    names.push_back(item.find("filename")->as_string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("docs", "README.md", "old-renamed.txt",
                                                     "plan.pdf", "Specifications", "New Folder"));
}

// A move out of a container's top level names the row's own parent (the container) as the old
// one, so a listing of the container made before the job is sent still shows the old place and
// keeps the user's change; a move to the top level is confirmed without a conflict.
TEST_F(ChangesEndToEnd, TopLevelMovesSurviveASyncThatListsTheContainerBeforeTheyAreSent) {
  ASSERT_NO_FATAL_FAILURE(start());
  call("modify_item", arguments({{"identifier", "wsfile:old"}, {"parent", "wsf:docs"}}));
  // A rename with a move is covered as well as the plain moves, since it too names an old parent.
  call("modify_item",
       arguments(
           {{"identifier", "wsfile:trash"}, {"filename", "kept.txt"}, {"parent", "wsf:docs"}}));
  call("modify_item", arguments({{"identifier", "shfile:shared"}, {"parent", "shf:sfolder"}}));
  call("modify_item", arguments({{"identifier", "wsfile:plan"}, {"parent", "ws:w1"}}));

  clock_.advance(2s);
  // The processors have not run, so the service still has the four items in their old places while
  // this sync lists them.
  sync::run_sync_cycle(app(), services_);
  // One list serves three checks: the database after the early sync, the service after the jobs
  // are sent, and the database after the closing sync.
  const std::vector<std::string> expected = {
      "w1:docs/",           "w1:docs/specs/",        "w1:docs/old.txt", "w1:docs/kept.txt",
      "w1:README.md",       "w1:plan.pdf",           "w2:keep.txt",     "s1:Handouts/",
      "s1:Handouts/h1.txt", "s1:Handouts/shared.txt"};
  EXPECT_THAT(database_tree(), UnorderedElementsAreArray(expected));
  // The early sync must leave the four jobs queued; without them the moves would never reach the
  // service.
  EXPECT_EQ(kestro::testing::value(db_.connection(), "SELECT count(*) FROM mutation_jobs"), "4");

  ASSERT_NO_FATAL_FAILURE(run_processors_until_idle());
  EXPECT_THAT(service_tree(), UnorderedElementsAreArray(expected));
  std::size_t moves = 0;
  // The rename with a move also ends in one move request, so four calls give four requests; a
  // larger count would mean that a move was sent twice.
  for (const auto& r : fake_.requests()) moves += r.path.ends_with("/move") ? 1 : 0;
  EXPECT_EQ(moves, 4u);
  clock_.advance(2s);
  sync::run_sync_cycle(app(), services_);
  EXPECT_THAT(database_tree(), UnorderedElementsAreArray(expected));
  // The jobs were sent before this sync, and it is the sync that sees the new places on the
  // service and lets the rows go.
  EXPECT_EQ(kestro::testing::value(db_.connection(), "SELECT count(*) FROM mutation_jobs"), "0");
  // After sending, the service's state equals the wanted one, so keeping the remote side would
  // give the same tree. Only the log tells a conflict from a plain confirmation.
  EXPECT_FALSE(log_.contains_message(
      "Three-way conflict on workspace file: remote changed independently, keeping remote"));
  EXPECT_FALSE(log_.contains_message(
      "Three-way conflict on share file: remote changed independently, keeping remote"));
}

// Six identifiers give four pages. A workspace opens its root, a workspace folder opens itself, a
// file opens the folder it lies in (plan gives docs), and a share's folder opens the share's page
// with the folder as a parameter. The organisation and the list of shares have no page.
TEST_F(ChangesEndToEnd, TheCustomActionOpensEachItemsPageThroughTheOpener) {
  ASSERT_NO_FATAL_FAILURE(start());
  json::Value args = json::Value::object();
  json::Value ids = json::Value::array();
  for (const char* id : {"org:o1", "ws:w1", "wsf:specs", "wsfile:plan", "shares", "shf:sfolder"})
    ids.push(id);
  args.add("identifiers", std::move(ids));
  call("perform_action", std::move(args));
  const std::vector<std::string> expected = {
      "https://acme.kestro.test/workspace/engineering/storage/root",
      "https://acme.kestro.test/workspace/engineering/storage/specs",
      "https://acme.kestro.test/workspace/engineering/storage/docs",
      "https://kestro.test/shared/handbook?folder=sfolder"};
  // The opener runs detached; wait (briefly) until it has written every line.
  std::vector<std::string> opened;
  // At most 500 rounds of 10 ms, about five seconds. The file is read anew from its start in each
  // round, because the openers may still be adding lines.
  for (int i = 0; i < 500 && opened.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    opened.clear();
    std::ifstream in(home_ / "opened.txt");
    for (std::string line; std::getline(in, line);) opened.push_back(line);
  }
  // The openers run on their own, so the order of their lines is not fixed.
  EXPECT_THAT(opened, UnorderedElementsAreArray(expected));
  const std::string log = process_->log_text();
  // An identifier without a page is logged and passed over; it does not stop the others from being
  // opened.
  EXPECT_NE(log.find("[KestroExt] Could not build URL for identifier: org:o1"), std::string::npos);
  EXPECT_NE(log.find("[KestroExt] Could not build URL for identifier: shares"), std::string::npos);
}

// The command-line client drives the same calls: its answer line, or its error and status.
TEST_F(ChangesEndToEnd, KestroFpDrivesTheCallsFromTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Runs the client through the shell and joins its error output to its normal output, so that one
  // string holds either the answer or the message. The status is -1 if the client could not be
  // started through a pipe.
  auto run = [&](const std::string& arguments, int& status) {
    const std::string command = std::string(KESTRO_FP_EXECUTABLE) + " --socket-dir '" +
                                process_->socket_dir().string() + "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    status = pipe == nullptr ? -1 : WEXITSTATUS(::pclose(pipe));
    return out;
  };
  int status = 0;
  const std::string contents = local_file("cli.txt", "from the command line").string();
  // The quotes keep a path with spaces in one piece; a single quote inside the path would end it
  // early.
  std::string out = run("create ws:w1 cli.txt --contents '" + contents + "'", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("filename":"cli.txt")"), std::string::npos) << out;
  out = run("modify wsfile:old --name renamed.txt", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("filename":"renamed.txt")"), std::string::npos) << out;
  out = run("fetch wsfile:readme", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("path":")"), std::string::npos) << out;
  // A call that the extension refuses ends with status 1, unlike the wrong usage below, which ends
  // with 2.
  out = run("delete ws:w1", status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Organizations and workspace roots cannot be deleted."), std::string::npos)
      << out;
  out = run("action ws:w1", status);
  EXPECT_EQ(status, 0) << out;
  // The file name is missing. The client has finished by the end of this statement, so the next
  // line reads the status of this run.
  EXPECT_NE(run("create ws:w1", status).find("usage: kestro-fp"), std::string::npos);
  EXPECT_EQ(status, 2);
  // Only the creation of cli.txt queued an upload; the incomplete create added nothing.
  EXPECT_EQ(kestro::testing::value(db_.connection(), "SELECT count(*) FROM upload_jobs"), "1");
  // The processors are never started in this test, so the new name comes from the extension's own
  // write.
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT name FROM workspace_files WHERE file_id = 'old'"),
            "renamed.txt");
}

}  // namespace
}  // namespace kestro::extension::testing
