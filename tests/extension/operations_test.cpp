// The extension's lasting operations in the test's own process, through the host's system
// side: the custom action's page URLs, the content download's answers from the fake service
// (the whole file for the first range, an answer longer than its range, billing errors, an
// empty file, an expired token, a stalled transfer), and the edges of creation, modification
// and deletion, with the transaction rolled back when a job cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "extension/download.h"
#include "extension/extension_fixture.h"
#include "jobs/upload/state.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/files/pattern_bytes.h"

namespace kestro::extension::testing {
namespace {

using kestro::testing::ScriptedAnswer;
using kestro::testing::value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests queue scripted answers under this route pattern. It names the workspace path, so the share
// test, whose request goes to /v1.0/share/..., relies on the installed storage routes instead.
constexpr const char* kReadRoute = "/v1.0/workspace/{container_id}/storage/{node_id}/read";

// Waits for a condition that another thread brings about. It gives up after twenty seconds, so a
// change that never comes ends as a failed expectation and not as a hung test run.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is asked before the clock is read, so it is checked at least once, and a change
  // that came during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a bounded wait
  }
  return true;
}

// Joins the extension's host, from the base fixture, to a fake service in the same process. Tests
// put rows in the database through conn(), files in the fake account, and then call the host as
// its system side would. What they check is the answer, the queued jobs, the history rows and the
// files on disk.
class OperationsTest : public ExtensionFixture {
 protected:
  // The service and the environment variables have to be in place before SetUp starts the host.
  // GoogleTest builds the fixture first and calls SetUp afterwards, which gives that order.
  OperationsTest() {
    kestro::testing::install_storage_routes(fake_);
    // The account has to accept the token that the signed-in user sends. The credentials written
    // by the expired-token test carry the same "t".
    fake_.account().update([](kestro::testing::AccountData& d) { d.access_token = "t"; });
    ::setenv("KESTRO_API_BASE_URL", fake_.base_url().c_str(), 1);
    ::setenv("KESTRO_WEB_DOMAIN", "kestro.test", 1);
    // This free function takes no argument, so what it resets lives outside the fixture. Without
    // the call, a sweep made during an earlier test in this process could decide whether this
    // test's fetch sweeps.
    reset_download_sweep_for_testing();
  }
  // The variables belong to the whole process and would reach later tests. The body runs before
  // the members are destroyed, so the address is withdrawn while the fake service still exists.
  ~OperationsTest() override {
    ::unsetenv("KESTRO_API_BASE_URL");
    ::unsetenv("KESTRO_WEB_DOMAIN");
  }
  void SetUp() override {
    // A fatal failure inside a helper ends just that helper. The macro makes it end SetUp too, and
    // GoogleTest then skips the test body, so no test goes on with a host that did not start.
    ASSERT_NO_FATAL_FAILURE(start_signed_in());
    org("o1");
    workspace("w1", "o1");
  }

  // Sends one call with string members through the host and takes the envelope apart. A success
  // gives the bare result; a failure gives the error object. The call is synchronous on the
  // calling thread, and two tests use that to run it beside other work.
  json::Value request(const std::string& name,
                      std::initializer_list<std::pair<const char*, std::string>> members) {
    json::Value r = json::Value::object();
    r.add("call", name);
    for (const auto& [k, v] : members) r.add(k, v);
    json::Value answer = host_->handle(r);
    // The envelope is dereferenced without a check: an answer must hold "ok", and then "result" or
    // "error" to match, or the test crashes here.
    if (answer.find("ok")->as_bool()) return *answer.find("result");
    json::Value error = *answer.find("error");
    // The added member marks the value as an error once the envelope is gone, so that a caller can
    // tell it from a result.
    error.add("error", true);
    return error;
  }
  // Lists the addresses handed to the launcher, in call order. A launch that is not a program with
  // exactly one argument becomes "?", so it shows up as a mismatch in the comparison and is not
  // silently dropped.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& argv : launcher_->calls()) out.push_back(argv.size() == 2 ? argv[1] : "?");
    return out;
  }
  // Makes one file known on both sides: a database row for the extension and a node for the fake
  // service. Size and hash in the row are computed from the same contents that the service will
  // send, so a plain fetch agrees with its row. Tests that need a disagreement change the row
  // afterwards.
  void wsfile(const std::string& id, const std::string& parent, const std::string& name,
              const std::string& contents, const std::string& container = "w1") {
    file("workspace", container, id, parent, name);
    // The update finds the row by file_id alone, so an identifier must not be used twice among a
    // test's workspace files.
    sql(conn(),
        "UPDATE workspace_files SET size = ?, hash = ?, hash_algo = 'sha256' WHERE file_id = ?",
        {db::BindValue(static_cast<std::int64_t>(contents.size())),
         text(kestro::testing::fake_sha256_hex(contents)), text(id)});
    // The node gets no parent. Reads are addressed by container and node, so the folder matters to
    // the database row alone.
    kestro::testing::FakeNode node;
    node.id = id;
    node.container_id = container;
    node.name = name;
    node.contents = contents;
    kestro::testing::add_fake_node(fake_.account(), node);
  }
  // A parent equal to the container's identifier puts the folder at the top level, as "w1" in "w1"
  // does. The kind is "workspace" or "share".
  void folder(const std::string& kind, const std::string& container, const std::string& id,
              const std::string& parent, const std::string& name) {
    kestro::testing::insert_folder(conn(), {kind, container, id, parent, name});
  }
  // Writes the database row and nothing in the fake service. That is enough for renames, moves,
  // deletions and page addresses; a test that downloads must add the node as well.
  void file(const std::string& kind, const std::string& container, const std::string& id,
            const std::string& parent, const std::string& name) {
    kestro::testing::insert_file(conn(), {kind, container, id, parent, name});
  }
  // Gives the outcome of a transfer as one string, for example "completed: -". The coalesce is
  // needed because in SQL joining a string with NULL gives NULL, which would hide the status of a
  // transfer without an error.
  std::string history(const std::string& name) {
    return value(conn(),
                 "SELECT status || ': ' || coalesce(error_message, '-') FROM "
                 "transfer_history WHERE file_name = ?",
                 {text(name)});
  }
  // Counts content requests by the end of their path, whatever container they name. Tests use it
  // to prove that a fetch asked once, or not at all.
  std::size_t reads() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path.ends_with("/read") ? 1 : 0;
    return n;
  }
  // Writes a file as the user's side would hand it over and returns its path. The stream is a
  // temporary, closed at the end of its statement, so the bytes are on disk before the path is
  // used. A second call with the same name replaces the contents.
  std::filesystem::path local(const std::string& name, const std::string& contents) {
    const auto path = home_ / "local" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // As a member of this class it is built after the base fixture's members and destroyed before
  // them.
  kestro::testing::FakeKestro fake_;
};

// Opens a mixed list of identifiers with one call. Identifiers that have a page are opened in the
// order given; the others are logged and do not make the call fail.
TEST_F(OperationsTest, TheCustomActionBuildsEachKindsPageUrl) {
  // The Greek capitals test lower-casing beyond ASCII. The last letter must become the final
  // sigma, CF 82 in UTF-8, where an ordinary small sigma would give CF 83.
  sql(conn(), "UPDATE workspaces SET folder_name = 'Design ΟΔΟΣ' WHERE workspace_id = 'w1'");
  workspace("w2", "o1");
  sql(conn(), "UPDATE workspaces SET org_domain = 'evil.example/x?' WHERE workspace_id = 'w2'");
  folder("workspace", "w1", "F 1", "w1", "Folder");
  file("workspace", "w1", "top", "w1", "top.txt");
  file("workspace", "w1", "inner", "F 1", "inner.txt");
  file("workspace", "w2", "w2file", "w2", "x");
  share("s1", "o1");
  sql(conn(), "UPDATE shares SET custom_name = 'Team Handbook' WHERE share_id = 's1'");
  folder("share", "s1", "sf", "s1", "Share folder");
  file("share", "s1", "stop", "s1", "a");
  file("share", "s1", "sin", "sf", "b");
  // A share inside a workspace without a domain: the bare base, whatever its organisation says.
  share("s2", "o1");
  // The share belongs to o1, which has a domain, but its parent workspace w3 has none. The
  // expected address shows that the parent workspace decides.
  sql(conn(),
      "UPDATE shares SET custom_name = 'inner', parent_workspace = 'w3' WHERE share_id = 's2'");
  kestro::testing::insert_workspace(conn(), "w3");

  // The request is built by hand because request() passes string members only, and the identifiers
  // here are an array.
  json::Value args = json::Value::object();
  args.add("call", "perform_action");
  json::Value ids = json::Value::array();
  for (const char* id :
       {"org:o1", "ws:w1", "wsf:F 1", "wsfile:top", "wsfile:inner", "wsfile:w2file", "share:s1",
        "shf:sf", "shfile:stop", "shfile:sin", "share:s2", "wsf:temp_unknown", "shares", "bogus"})
    ids.push(id);
  args.add("identifiers", std::move(ids));
  json::Value answer = host_->handle(args);
  // The call as a whole succeeds although four of its identifiers have no page.
  ASSERT_TRUE(answer.find("ok")->as_bool()) << json::write_value(answer);
  const std::string base = "https://dom-o1.kestro.test";
  const std::string design = "design%20%CE%BF%CE%B4%CE%BF%CF%82";  // lower case, final sigma
  // Fourteen identifiers go in and ten addresses come out, in the same order. A file opens the
  // folder it lies in: "top" gives storage/root and "inner" gives storage/F%201. In a share, the
  // folder becomes a query parameter, and a file at the top has none.
  EXPECT_THAT(
      opened(),
      ElementsAre(base + "/workspace/" + design + "/storage/root",
                  base + "/workspace/" + design + "/storage/F%201",
                  base + "/workspace/" + design + "/storage/root",
                  base + "/workspace/" + design + "/storage/F%201",
                  "https://kestro.test/workspace/w2/storage/root", base + "/shared/team%20handbook",
                  base + "/shared/team%20handbook?folder=sf", base + "/shared/team%20handbook",
                  base + "/shared/team%20handbook?folder=sf", "https://kestro.test/shared/inner"));
  // These four are the difference between fourteen and ten: an organisation, a temporary folder, a
  // bare word the host knows no page for, and an unknown identifier.
  for (const char* id : {"org:o1", "wsf:temp_unknown", "shares", "bogus"})
    EXPECT_TRUE(logged(std::string("Could not build URL for identifier: ") + id)) << id;
  EXPECT_TRUE(logged("performAction: 14 item(s)"));
}

// Covers the two ways an answer can exceed its range. As a reply to the first range, the whole
// file is accepted and ends the download; as a reply to a later range it is refused, since its
// bytes do not start where that range does.
TEST_F(OperationsTest, DownloadsAnswerTheWholeFileOnceAndRefuseLongerAnswers) {
  // Bytes that differ from place to place: the part of the answer held in memory and the part
  // that went to the file as it came must keep their order.
  const std::string contents = kestro::testing::pattern_bytes(6 * 1024 * 1024 + 5);
  wsfile("whole", "w1", "whole.bin", contents);
  kestro::testing::FakeResponse all;
  // Status 200 in place of 206 says that the range was not applied. The body then has 6291461
  // bytes, where the first range covers 4194304.
  all.status = 200;
  all.body = contents;
  fake_.script("GET", kReadRoute, ScriptedAnswer::answer(all));
  json::Value fetched = request("fetch_contents", {{"identifier", "wsfile:whole"}});
  ASSERT_FALSE(failed(fetched)) << json::write_value(fetched);
  EXPECT_EQ(reads(), 1u);  // no second range
  {
    std::ifstream in(fetched.find("path")->as_string(), std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written.size(), contents.size());
    // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both strings of six
    // megabytes when they differ.
    EXPECT_TRUE(written == contents) << "the whole file's bytes are out of order";
  }
  EXPECT_EQ(history("whole.bin"), "completed: -");

  // The whole file as the answer to the last range is not a range: refused.
  wsfile("long", "w1", "long.bin", contents);
  // The first range is answered properly: status 206 and exactly 4 MiB. The download therefore
  // goes on to the second range, which gets the next scripted answer.
  kestro::testing::FakeResponse first;
  first.status = 206;
  first.body = contents.substr(0, 4 * 1024 * 1024);
  fake_.script("GET", kReadRoute, ScriptedAnswer::answer(first));
  // Scripted answers are used up in the order they were queued, so this one meets the second
  // range.
  fake_.script("GET", kReadRoute, ScriptedAnswer::answer(all));
  json::Value refused = request("fetch_contents", {{"identifier", "wsfile:long"}});
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(code(refused), -1004);
  // Ranges are numbered from zero, so "1/2" is the last of two. It asked for the rest of the file:
  // 6291461 - 4194304 = 2097157 bytes.
  EXPECT_EQ(history("long.bin"),
            "failed: Chunk 1/2 download failed: the answer holds more than the 2097157 bytes "
            "asked for");
}

// A fetched file is kept under a name made of its kind, its identifier and its hash. A fetch
// removes older copies of the same file and leaves those of other files, and a copy with the right
// name is reused only if its size fits.
TEST_F(OperationsTest, TheCacheKeepsOnlyTheCurrentContentsOfAFile) {
  const std::string contents = "current contents";
  wsfile("c1", "w1", "notes.txt", contents);
  const std::filesystem::path temp = home_ / "fp-tmp";
  std::filesystem::create_directories(temp);
  // The hash in the name ties the copy to one state of the contents. The extension is that of the
  // file's name, here ".txt".
  const std::string current = "wsfile_c1_" + kestro::testing::fake_sha256_hex(contents) + ".txt";
  // Three copies to tell apart: an older one of this file, one of another file, and one of a share
  // file that happens to have the same identifier c1. Just the first may go.
  for (const char* name : {"wsfile_c1_oldhash.txt", "wsfile_c2_oldhash.txt", "shfile_c1_x.txt"})
    std::ofstream(temp / name) << "old";
  // The name is right but the contents have 10 bytes where the row says 16, as a copy cut short
  // would.
  std::ofstream(temp / current) << "wrong size";
  json::Value fetched = request("fetch_contents", {{"identifier", "wsfile:c1"}});
  ASSERT_FALSE(failed(fetched)) << json::write_value(fetched);
  EXPECT_EQ(fetched.find("path")->as_string(), (temp / current).string());
  EXPECT_EQ(reads(), 1u);  // the copy of the wrong size was fetched again
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp))
    left.push_back(entry.path().filename().string());
  // The order in which a directory is listed is unspecified, so the names are compared without
  // order. The full list also shows that no partial file is left beside the copies.
  EXPECT_THAT(left,
              ::testing::UnorderedElementsAre(current, "wsfile_c2_oldhash.txt", "shfile_c1_x.txt"));
  std::ifstream in(temp / current);
  std::ostringstream read;
  read << in.rdbuf();
  EXPECT_EQ(std::move(read).str(), contents);
}

// Two fetches that share a target must not write into the same partial file. The contents need two
// ranges, 4194304 and 1048593 bytes, which gives the transfers time to overlap.
TEST_F(OperationsTest, TwoFetchesOfOneFileAtOnceWriteApartAndBothSucceed) {
  const std::string contents(5 * 1024 * 1024 + 17, 'c');
  wsfile("twice", "w1", "twice.bin", contents);
  json::Value answers[2];
  // The threads write to different elements of the array, and neither element is read before the
  // join, so no lock is needed.
  std::thread other([&] {
    answers[1] = request("fetch_contents", {{"identifier", "wsfile:twice"}});
  });
  answers[0] = request("fetch_contents", {{"identifier", "wsfile:twice"}});
  other.join();
  for (const json::Value& answer : answers) {
    ASSERT_FALSE(failed(answer)) << json::write_value(answer) << "\n"
                                 << value(
                                        conn(),
                                        "SELECT group_concat(status || ' ' || "
                                        "coalesce(error_message, ''), '; ') FROM transfer_history");
    EXPECT_EQ(std::filesystem::file_size(answer.find("path")->as_string()), contents.size());
  }
  // Two rows prove that both fetches ran as transfers of their own with their own history.
  EXPECT_EQ(value(conn(), "SELECT group_concat(status) FROM transfer_history"),
            "completed,completed");
  // Partial downloads end in ".part". One left here would mean that a transfer did not rename or
  // remove its own file.
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "fp-tmp"))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

// The sweep is a side effect of fetching. The fetched file has nothing to do with the swept one.
TEST_F(OperationsTest, AFetchSweepsFilesOlderThanAnHourFromTheTemporaryFolder) {
  const std::filesystem::path temp = home_ / "fp-tmp";
  std::filesystem::create_directories(temp / "kept-folder");
  std::ofstream(temp / "stale.bin") << "old";
  std::ofstream(temp / "recent.bin") << "new";
  // The age is taken from the modification time, so setting it two hours back puts the file past
  // the limit of one hour without waiting.
  std::filesystem::last_write_time(
      temp / "stale.bin", std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  wsfile("s", "w1", "s.txt", "abc");
  ASSERT_FALSE(failed(request("fetch_contents", {{"identifier", "wsfile:s"}})));
  EXPECT_FALSE(std::filesystem::exists(temp / "stale.bin"));
  EXPECT_TRUE(std::filesystem::exists(temp / "recent.bin"));
  EXPECT_TRUE(std::filesystem::exists(temp / "kept-folder"));
}

// What the service says must reach the transfer history, where the user can find the reason. The
// caller gets the same code for the three answers.
TEST_F(OperationsTest, DownloadFailuresCarryTheServicesAnswer) {
  struct Case {
    std::string name;
    kestro::testing::FakeResponse answer;
    std::string history;
  };
  // An error body in the service's own JSON form is shown by its code and text. Another body is
  // shown as it came, after the status number and its name. The contents have 10 bytes, so there
  // is one range, "0/1".
  const std::vector<Case> cases = {
      {"billing.bin",
       kestro::testing::FakeResponse::json(
           R"({"result":false,"error":{"code":"1688","text":"Subscription required"}})", 402),
       "failed: Chunk 0/1 download failed: API error 1688: Subscription required"},
      {"plain402.bin", kestro::testing::FakeResponse::text("pay up", 402),
       "failed: Chunk 0/1 download failed: File download failed with status 402 Payment Required: "
       "pay up"},
      {"missing.bin", kestro::testing::FakeResponse::text("nope", 404),
       "failed: Chunk 0/1 download failed: File download failed with status 404 Not Found: nope"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "f" + std::to_string(n++);
    wsfile(id, "w1", c.name, "some bytes");
    // The answer is scripted for one request. A second attempt would reach the real node and
    // succeed, so the expected failure also shows that the download does not try again.
    fake_.script("GET", kReadRoute, ScriptedAnswer::answer(c.answer));
    json::Value answer = request("fetch_contents", {{"identifier", "wsfile:" + id}});
    EXPECT_EQ(code(answer), -1004) << c.name;
    EXPECT_EQ(history(c.name), c.history);
  }
}

// Shares are addressed by their custom name in the service's paths but by their identifier in the
// database and towards the system. The test follows one file through both.
TEST_F(OperationsTest, AShareFileIsReadUnderTheSharesCustomName) {
  share("s1");
  sql(conn(), "UPDATE shares SET custom_name = 'Team Docs/2' WHERE share_id = 's1'");
  // The service needs the share itself, since it has to resolve the name in the path to the
  // identifier that the node carries.
  fake_.account().update([](kestro::testing::AccountData& d) {
    kestro::testing::FakeShare share;
    share.id = "s1";
    share.custom_name = "Team Docs/2";
    d.shares.push_back(share);
  });
  kestro::testing::FakeNode node;
  node.id = "sf";
  node.container_id = "s1";
  node.name = "shared.txt";
  node.contents = "shared bytes";
  kestro::testing::add_fake_node(fake_.account(), node);
  file("share", "s1", "sf", "s1", "shared.txt");
  // The size has to agree with the service's "shared bytes", which is 12 bytes long. The helper
  // that fills it in works on workspace files.
  sql(conn(), "UPDATE share_files SET size = 12 WHERE file_id = 'sf'");
  json::Value fetched = request("fetch_contents", {{"identifier", "shfile:sf"}});
  ASSERT_FALSE(failed(fetched)) << json::write_value(fetched);
  // The item keeps the identifier under which it was asked for; the custom name stays inside the
  // request.
  EXPECT_EQ(fetched.find("item")->find("identifier")->as_string(), "shfile:sf");
  std::vector<std::string> paths;
  for (const auto& r : fake_.requests()) paths.push_back(r.raw_path);
  // The slash in the name must travel as %2F, or it would split the name into two path segments.
  // The raw path is compared because decoding would hide the difference. The single element also
  // shows that one request was enough.
  EXPECT_THAT(paths, ElementsAre("/v1.0/share/Team%20Docs%2F2/storage/sf/read"));
  // The history row names the share and leaves the workspace NULL, which the query prints as "-".
  EXPECT_EQ(value(conn(),
                  "SELECT share_id || ' ' || coalesce(workspace_id, '-') FROM "
                  "transfer_history WHERE file_name = 'shared.txt'"),
            "s1 -");
}

// HTTP byte ranges cannot express a range of no bytes, so an empty file is made locally and still
// recorded as a completed transfer.
TEST_F(OperationsTest, AnEmptyFileNeedsNoRequestAndAFolderIsNoFile) {
  wsfile("empty", "w1", "empty.txt", "");
  json::Value fetched = request("fetch_contents", {{"identifier", "wsfile:empty"}});
  ASSERT_FALSE(failed(fetched)) << json::write_value(fetched);
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(std::filesystem::file_size(fetched.find("path")->as_string()), 0u);
  EXPECT_EQ(history("empty.txt"), "completed: -");

  folder("workspace", "w1", "d", "w1", "D");
  // A folder that exists and a file that does not are refused with different codes, 3328 and
  // -1005, so the caller can tell "not possible" from "not there".
  json::Value folder_answer = request("fetch_contents", {{"identifier", "wsf:d"}});
  EXPECT_EQ(folder_answer.find("domain")->as_string(), "NSCocoaErrorDomain");
  EXPECT_EQ(code(folder_answer), 3328);
  EXPECT_EQ(code(request("fetch_contents", {{"identifier", "wsfile:nothing"}})), -1005);
}

// The expiry is checked before the transfer is recorded or anything is sent, so a signed-out user
// does not collect failed history rows.
TEST_F(OperationsTest, AnExpiringTokenFailsBeforeAnyRow) {
  // The credentials are replaced after SetUp has started the host. The fetch must therefore look
  // at the stored ones again and not rely on those of the start.
  write_auth(R"({"user_id":"u1","auth_token":"t","expires_at":"2000-01-01T00:00:00+00:00"})");
  wsfile("a", "w1", "a.txt", "abc");
  EXPECT_EQ(code(request("fetch_contents", {{"identifier", "wsfile:a"}})), -1004);
  EXPECT_TRUE(logged("fetchContents error: Auth token has expired"));
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM transfer_history"), "0");
  EXPECT_EQ(reads(), 0u);
}

TEST_F(OperationsTest, AStalledTransferEndsAndItsRowIsClosedAsFailed) {
  // The current environment is copied and one limit changed, so the other settings of the fixture
  // stay as they are.
  ExtensionEnvironment env = extension_environment();
  env.download_stall_limit = std::chrono::seconds(1);
  set_extension_environment(std::move(env));
  wsfile("slow", "w1", "slow.bin", "never arrives");
  // The service takes the request and sends nothing until release_hangs(). Without a stall limit
  // the fetch would wait as long as that lasts.
  fake_.script("GET", kReadRoute, ScriptedAnswer::hold());
  json::Value answer = request("fetch_contents", {{"identifier", "wsfile:slow"}});
  // Frees the held request before the checks, so that a failed expectation does not leave the
  // service holding it.
  fake_.release_hangs();
  EXPECT_EQ(code(answer), -1004);
  // The row must be closed even though no answer came. One left open would show a transfer that is
  // still running.
  EXPECT_EQ(history("slow.bin"),
            "failed: Chunk 0/1 download failed: Failed to send file download request");
}

// The needed space is judged by the size in the row, before the service is asked. The service's
// copy has a single byte.
TEST_F(OperationsTest, AFileLargerThanTheFreeSpaceFailsBeforeItsDownloadStarts) {
  wsfile("huge", "w1", "huge.bin", "x");
  // An exbibyte fits no disk these tests run on.
  sql(conn(), "UPDATE workspace_files SET size = ? WHERE file_id = 'huge'",
      {db::BindValue(std::int64_t{1} << 60)});
  json::Value answer = request("fetch_contents", {{"identifier", "wsfile:huge"}});
  ASSERT_TRUE(failed(answer));
  EXPECT_EQ(answer.find("domain")->as_string(), "NSCocoaErrorDomain");
  EXPECT_EQ(code(answer), 640);  // NSFileWriteOutOfSpaceError: ENOSPC in the mount
  EXPECT_EQ(reads(), 0u);
  // The prefix is compared by looking for it at position 0, because the message goes on with the
  // free space of the machine at hand. The number is 2 to the power of 60. The check runs after
  // the row is opened, so the failure is on record.
  EXPECT_EQ(history("huge.bin")
                .rfind("failed: Not enough free space for the download: "
                       "1152921504606846976 bytes needed, ",
                       0),
            0u)
      << history("huge.bin");
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "fp-tmp"))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

// A cancelled reader gets its answer at once, and the transfer behind it is taken down as well.
// The contents need two ranges, so a transfer that ran on would show up as a second request.
TEST_F(OperationsTest, AFetchNobodyWaitsForAnyMoreIsCancelledWithItsTransfer) {
  wsfile("slow", "w1", "slow.bin", std::string(5 * 1024 * 1024, 's'));
  fake_.script("GET", kReadRoute, ScriptedAnswer::hold());
  runtime::CancellationToken reader_gone;
  std::thread reader([&] {
    // Waiting until the service holds the request makes the cancellation strike in the middle of
    // the transfer and not before it began.
    ASSERT_TRUE(fake_.wait_for_held(1));
    reader_gone.cancel();
  });
  // The host is called directly because request() has no way to pass a cancellation token.
  const auto answer = host_->fetch_contents("wsfile:slow", reader_gone);
  reader.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().domain, "NSCocoaErrorDomain");
  EXPECT_EQ(answer.error().code, 3072);  // NSUserCancelledError
  // The transfer was aborted, not left to run: the row is closed and no partial file stays,
  // although the service still holds the request.
  ASSERT_TRUE(eventually([&] { return history("slow.bin").starts_with("failed: "); }))
      << history("slow.bin");
  // One request means that the second range was not asked for after the cancellation.
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_TRUE(logged("fetchContents error: Chunk 0/2 download failed: the download was cancelled"))
      << ::testing::PrintToString(logs());
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "fp-tmp"))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  // The request is released after the checks, so the cleaning up seen above cannot be owed to an
  // answer from the service.
  fake_.release_hangs();
}

// Ending the downloads has two effects: running fetches are cancelled, and the files of finished
// ones are removed. What others put in the same folder stays.
TEST_F(OperationsTest, TheExtensionsEndCancelsItsDownloadsAndRemovesTheirFiles) {
  wsfile("done", "w1", "done.bin", "downloaded before");
  wsfile("slow", "w1", "slow.bin", std::string(5 * 1024 * 1024, 's'));
  // A finished download, whose cached copy lies in the folder when the end comes. It must go
  // together with the partial file of the running one.
  json::Value done = request("fetch_contents", {{"identifier", "wsfile:done"}});
  ASSERT_FALSE(failed(done)) << json::write_value(done);
  const std::filesystem::path temp = home_ / "fp-tmp";
  std::filesystem::create_directories(temp / "uploads");
  // Staged uploads share the temporary folder and may hold the sole copy of a user's change, so
  // the cleaning must not reach into them.
  std::ofstream(temp / "uploads" / "staged") << "a staged upload";
  std::ofstream(temp / "other.txt") << "not a download";
  fake_.script("GET", kReadRoute, ScriptedAnswer::hold());
  // Nobody cancels this fetch: the extension's end does.
  auto slow = std::async(std::launch::async, [&] {
    return host_->fetch_contents("wsfile:slow", runtime::CancellationToken());
  });
  // The end has to meet a transfer that is truly under way; before this point the other thread may
  // not have sent its request.
  ASSERT_TRUE(fake_.wait_for_held(1));
  end_downloads(std::chrono::seconds(10));
  // The wait has a limit, so a fetch that ignores the end is reported as a failure here and get()
  // is not called on it.
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto answer = slow.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, 3072);  // NSUserCancelledError
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp))
    left.push_back(entry.path().filename().string());
  // Both the finished download and the partial one are gone, and the two foreign entries are left.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("uploads", "other.txt"));
  EXPECT_TRUE(std::filesystem::exists(temp / "uploads" / "staged"));
  fake_.release_hangs();
}

// Creation writes a row with a temporary identifier, stages a copy of the contents and queues the
// upload. The test looks at these three, then at parents that take no new items.
TEST_F(OperationsTest, CreationRefusesMetadataNamesAndQueuesAnEmptyFilesUpload) {
  json::Value refused = request("create_item", {{"parent", "ws:w1"}, {"filename", ".DS_Store"}});
  EXPECT_EQ(code(refused), -2010);
  json::Value empty = request(
      "create_item",
      {{"parent", "ws:w1"}, {"filename", "Report.PDF"}, {"contents", local("empty", "").string()}});
  ASSERT_FALSE(failed(empty)) << json::write_value(empty);
  const std::string id = empty.find("item")->find("identifier")->as_string();
  // A new file is known under "wsfile:temp_" and 36 more characters until the service gives it an
  // identifier: 12 + 36 = 48 in all.
  EXPECT_EQ(id.size(), std::string("wsfile:temp_").size() + 36);
  EXPECT_EQ(empty.find("item")->find("parent")->as_string(), "ws:w1");
  // Cutting 7 characters removes "wsfile:", since the database stores the identifier without its
  // kind. The type is found although the extension is in capitals. At the top level the row's
  // parent is the workspace, w1, while the upload's target below says "root".
  EXPECT_EQ(value(conn(),
                  "SELECT size || ' ' || parent || ' ' || mimetype || ' ' || mimecategory "
                  "FROM workspace_files WHERE file_id = ?",
                  {text(id.substr(7))}),
            "0 w1 application/pdf application");
  // An empty file is the user's file all the same: it is sent, with no chunk.
  EXPECT_EQ(value(conn(), "SELECT file_name || ' ' || target_json FROM upload_jobs"),
            R"(Report.PDF {"AddToWorkspace":{"workspace_id":"w1","parent_folder_id":"root"}})");
  // Counts the entries of the staging folder. Even an empty file has its copy there for the upload
  // to read.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(container_ / "uploads"),
                          std::filesystem::directory_iterator()),
            1);
  // A folder in the root is matched to the organisation listed there; a file there is refused.
  json::Value matched =
      request("create_item",
              {{"parent", std::string(fp::kRootContainerItemIdentifier)}, {"filename", "Org o1"}});
  // Nothing is created here: the answer is the existing organisation with that name.
  EXPECT_EQ(matched.find("item")->find("identifier")->as_string(), "org:o1");
  EXPECT_EQ(code(request("create_item", {{"parent", std::string(fp::kRootContainerItemIdentifier)},
                                         {"filename", "x.txt"},
                                         {"contents", local("x", "x").string()}})),
            3328);
  EXPECT_EQ(code(request("create_item", {{"parent", "wsf:gone"}, {"filename", "n"}})), -1005);
}

// A change to a row and the job that tells the service about it belong together. If the job cannot
// be written, the row must look as before, or the local state would differ from the service with
// nothing queued to settle it.
TEST_F(OperationsTest, AFailedJobWriteRollsTheRowChangeBack) {
  folder("workspace", "w1", "d", "w1", "D");
  file("workspace", "w1", "f", "d", "f.txt");
  // RAISE(ABORT) undoes the failing insert alone and leaves the transaction open, with the earlier
  // row change still in it. The old values below therefore show that the extension itself rolled
  // back.
  sql(conn(),
      "CREATE TRIGGER no_jobs BEFORE INSERT ON mutation_jobs BEGIN SELECT RAISE(ABORT, "
      "'no jobs today'); END");
  EXPECT_EQ(code(request("modify_item", {{"identifier", "wsfile:f"}, {"filename", "g.txt"}})),
            -1004);
  EXPECT_EQ(value(conn(), "SELECT name FROM workspace_files WHERE file_id = 'f'"), "f.txt");
  // The deletion covers the folder and the file in it, so both rows have to come back, and the
  // history entry must go with them.
  EXPECT_EQ(code(request("delete_item", {{"identifier", "wsf:d"}})), -1004);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM workspace_files"), "1");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM workspace_folders"), "1");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM transfer_history"), "0");
  // The log names the kind as "wsfolder", while the request used the prefix "wsf".
  EXPECT_TRUE(logged("deleteItem error: Failed to enqueue delete for wsfolder:d: no jobs today"));
}

// Goes through the kinds of change in turn and collects the jobs in one list that is compared near
// the end. A step that queued too much or too little would shift the list.
TEST_F(OperationsTest, RenamesAndMovesWriteTheRowAndAtMostOneJob) {
  workspace("w2", "o1");
  folder("workspace", "w1", "d", "w1", "D");
  folder("workspace", "w1", "sub", "d", "Sub");
  file("workspace", "w1", "top", "w1", "top.txt");
  file("workspace", "w1", "in", "d", "in.txt");
  file("workspace", "w1", "deep", "sub", "deep.txt");
  file("workspace", "w1", "note", "w1", "Note");
  sql(conn(), "UPDATE workspace_files SET node_type = 'note' WHERE file_id = 'note'");
  folder("workspace", "w2", "dest", "w2", "Dest");
  // The jobs are read in the order they were queued and include the payload, so the comparison
  // covers what the service will be told.
  auto jobs = [&] {
    return kestro::testing::column(conn(),
                                   "SELECT mutation_type || ' ' || node_id || ' ' || "
                                   "payload_json FROM mutation_jobs ORDER BY id");
  };
  auto row = [&](const std::string& id) {
    return value(conn(), "SELECT name || ' @' || parent FROM workspace_files WHERE file_id = ?",
                 {text(id)});
  };
  // The current name again: the row is written back, no job.
  EXPECT_FALSE(
      failed(request("modify_item", {{"identifier", "wsfile:top"}, {"filename", "top.txt"}})));
  EXPECT_THAT(jobs(), IsEmpty());
  // A top-level file "moved" to its own workspace with a new name: a rename alone.
  EXPECT_FALSE(failed(request(
      "modify_item", {{"identifier", "wsfile:top"}, {"filename", "t.txt"}, {"parent", "ws:w1"}})));
  EXPECT_EQ(row("top"), "t.txt @w1");
  // From a folder to the top: the row's parent is the workspace, the job says "root".
  EXPECT_FALSE(failed(request("modify_item", {{"identifier", "wsfile:in"}, {"parent", "ws:w1"}})));
  EXPECT_EQ(row("in"), "in.txt @w1");
  // A note may move and be renamed in a workspace, but never leave it.
  EXPECT_FALSE(failed(request("modify_item", {{"identifier", "wsfile:note"}, {"filename", "N"}})));
  // Leaving the workspace is refused with the code for an impossible change, and the list below
  // shows no job for it.
  EXPECT_EQ(code(request("modify_item", {{"identifier", "wsfile:note"}, {"parent", "ws:w2"}})),
            3328);
  // Into a folder of another workspace: the subtree leaves, one transfer job.
  EXPECT_EQ(code(request("modify_item", {{"identifier", "wsf:d"}, {"parent", "wsf:dest"}})), -1005);
  // "deep" lies two levels down, in "sub" in "d". Its absence shows that the removal follows the
  // whole subtree. The answer is -1005 because the old identifier no longer names an item here.
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM workspace_files WHERE file_id IN ('deep')"), "0");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM workspace_folders WHERE folder_id IN ('d', 'sub')"),
            "0");
  // Four jobs for the steps above. The first is a plain rename, although that request also named a
  // parent, because the parent was the one it had.
  EXPECT_THAT(
      jobs(),
      ElementsAre(
          R"(rename top {"Rename":{"old_name":"top.txt","new_name":"t.txt"}})",
          R"(move in {"Move":{"old_parent_id":"d","new_parent_id":"root"}})",
          R"(rename note {"Rename":{"old_name":"Note","new_name":"N"}})",
          R"(transfer d {"Transfer":{"dest_container_type":"workspace","dest_container_id":"w2","dest_parent_id":"dest","name":"D","source_parent_id":"w1"}})"));
  // A folder still waiting for its creation takes the new name into that job.
  json::Value created = request("create_item", {{"parent", "ws:w1"}, {"filename", "Fresh"}});
  const std::string fresh = created.find("item")->find("identifier")->as_string();
  EXPECT_FALSE(failed(request("modify_item", {{"identifier", fresh}, {"filename", "Fresher"}})));
  // The newest job is still the creation, now with the new name. A rename queued after it would
  // stand here instead.
  EXPECT_EQ(value(conn(),
                  "SELECT mutation_type || ' ' || json_extract(payload_json, '$.Mkdir.name') "
                  "FROM mutation_jobs ORDER BY id DESC LIMIT 1"),
            "mkdir Fresher");
  // Parents that hold no items, and items that cannot move.
  EXPECT_EQ(code(request("modify_item", {{"identifier", "wsfile:top"}, {"parent", "wsfile:in"}})),
            -1004);
  EXPECT_EQ(code(request("modify_item", {{"identifier", "org:o1"}, {"filename", "x"}})), 3328);
  EXPECT_EQ(code(request("modify_item", {{"identifier", "wsfile:top"}, {"parent", "wsf:gone"}})),
            -1005);
}

// Small cases in which a request is refused, or succeeds without anything being queued.
TEST_F(OperationsTest, ModificationAndDeletionEdges) {
  share("s1");
  file("share", "s1", "note", "s1", "Note");
  sql(conn(), "UPDATE share_files SET node_type = 'note' WHERE file_id = 'note'");
  json::Value note = request("modify_item", {{"identifier", "shfile:note"}, {"filename", "N2"}});
  // In a share a note cannot even be renamed, while the test before this one renames a note in a
  // workspace.
  EXPECT_EQ(code(note), 3328);
  EXPECT_EQ(note.find("description")->as_string(), "This item cannot be renamed or moved.");
  // The same contents as stored: nothing staged, nothing queued.
  wsfile("same", "w1", "same.txt", "unchanged");
  // The stored hash is put in capitals, so the contents count as unchanged only if the comparison
  // ignores case.
  sql(conn(), "UPDATE workspace_files SET hash = upper(hash) WHERE file_id = 'same'");
  json::Value same = request("modify_item", {{"identifier", "wsfile:same"},
                                             {"contents", local("same", "unchanged").string()}});
  ASSERT_FALSE(failed(same)) << json::write_value(same);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM upload_jobs"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(container_ / "uploads"));

  // An item that is not synchronised can be deleted without complaint; there is nothing to tell
  // the service.
  EXPECT_FALSE(failed(request("delete_item", {{"identifier", "ignored:anything"}})));
  json::Value root = request("delete_item", {{"identifier", "ws:w1"}});
  EXPECT_EQ(root.find("description")->as_string(),
            "Organizations and workspace roots cannot be deleted.");
  // A folder whose creation still waits: the creation goes, no delete is queued.
  json::Value created = request("create_item", {{"parent", "ws:w1"}, {"filename", "Fresh"}});
  const std::string fresh = created.find("item")->find("identifier")->as_string();
  EXPECT_FALSE(failed(request("delete_item", {{"identifier", fresh}})));
  // The waiting creation was removed and no deletion took its place, because the service has not
  // heard of the folder.
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM mutation_jobs"), "0");
  // The history still records the deletion as completed, with a size of 0, so the user sees it
  // although no job ran.
  EXPECT_EQ(value(conn(),
                  "SELECT direction || ' ' || status || ' ' || operation_type || ' ' || "
                  "file_size FROM transfer_history WHERE file_name = 'Fresh'"),
            "upload completed delete 0");
}

// A new file whose upload has not started takes renames and moves into that upload and queues
// nothing; once the upload has started, a change is queued for the file.
TEST_F(OperationsTest, ANewFileNotUploadedYetTakesRenamesAndMovesIntoItsUpload) {
  workspace("w2", "o1");
  folder("workspace", "w1", "d", "w1", "D");
  // Reads the oldest upload job alone, which is the creation's.
  auto upload = [&] {
    return value(conn(),
                 "SELECT file_name || ' ' || target_json FROM upload_jobs ORDER BY id LIMIT 1");
  };
  auto jobs = [&] {
    return kestro::testing::column(
        conn(), "SELECT mutation_type || ' ' || payload_json FROM mutation_jobs ORDER BY id");
  };
  json::Value created = request(
      "create_item",
      {{"parent", "ws:w1"}, {"filename", "a.txt"}, {"contents", local("a.txt", "hello").string()}});
  const std::string id = created.find("item")->find("identifier")->as_string();
  const std::string temp = id.substr(std::string("wsfile:").size());
  auto row = [&] {
    return value(conn(), "SELECT name || ' @' || parent FROM workspace_files WHERE file_id = ?",
                 {text(temp)});
  };

  EXPECT_FALSE(failed(request("modify_item", {{"identifier", id}, {"filename", "b.txt"}})));
  EXPECT_EQ(upload(),
            R"(b.txt {"AddToWorkspace":{"workspace_id":"w1","parent_folder_id":"root"}})");
  // Name and parent change in one request, and both must arrive in the same job: the name in its
  // column and the folder in the target.
  EXPECT_FALSE(failed(
      request("modify_item", {{"identifier", id}, {"filename", "c.txt"}, {"parent", "wsf:d"}})));
  EXPECT_EQ(upload(), R"(c.txt {"AddToWorkspace":{"workspace_id":"w1","parent_folder_id":"d"}})");
  EXPECT_EQ(row(), "c.txt @d");
  EXPECT_FALSE(failed(request("modify_item", {{"identifier", id}, {"parent", "ws:w1"}})));
  EXPECT_EQ(upload(),
            R"(c.txt {"AddToWorkspace":{"workspace_id":"w1","parent_folder_id":"root"}})");
  EXPECT_EQ(row(), "c.txt @w1");
  EXPECT_THAT(jobs(), IsEmpty());

  // Started: the upload keeps what it goes out as, and the rename waits in a job of its own.
  sql(conn(), "UPDATE upload_jobs SET state_json = '\"Hashing\"'");
  EXPECT_FALSE(failed(request("modify_item", {{"identifier", id}, {"filename", "e.txt"}})));
  EXPECT_EQ(upload(),
            R"(c.txt {"AddToWorkspace":{"workspace_id":"w1","parent_folder_id":"root"}})");
  // The old name is c.txt, the one the upload goes out with, because that is what the service will
  // know when the rename reaches it.
  EXPECT_THAT(jobs(), ElementsAre(R"(rename {"Rename":{"old_name":"c.txt","new_name":"e.txt"}})"));
  EXPECT_EQ(row(), "e.txt @w1");

  // Into another workspace before its upload started: uploaded there, no transfer.
  sql(conn(), "DELETE FROM upload_jobs");
  // Both queues are emptied so that upload() and jobs() show the next file's jobs alone.
  sql(conn(), "DELETE FROM mutation_jobs");
  json::Value other = request("create_item", {{"parent", "wsf:d"},
                                              {"filename", "f.txt"},
                                              {"contents", local("f.txt", "moving").string()}});
  const std::string other_id = other.find("item")->find("identifier")->as_string();
  // The file leaves this workspace, so its temporary identifier is gone here, as with a transfer.
  // The upload was redirected to w2 instead, and its parent there is "root".
  EXPECT_EQ(code(request("modify_item", {{"identifier", other_id}, {"parent", "ws:w2"}})), -1005);
  EXPECT_EQ(upload(),
            R"(f.txt {"AddToWorkspace":{"workspace_id":"w2","parent_folder_id":"root"}})");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM workspace_files WHERE file_id = ?",
                  {text(other_id.substr(7))}),
            "0");
  EXPECT_THAT(jobs(), IsEmpty());
}

// A rename, deletion or edit of a new file whose upload completes between the extension's look
// and its write: the change waits for the sync as if it had seen the completion, and never
// queues a job naming the temporary identifier the sync is about to drop, not even when the
// sync is late.
TEST_F(OperationsTest, AChangeMeetingItsUploadsCompletionWaitsForTheSync) {
  // One change to try: the call and the member that goes with it. An empty member name stands for
  // a deletion, which needs the identifier alone.
  struct Change {
    const char* call;
    std::pair<const char*, std::string> member;
  };
  const std::vector<Change> changes = {
      {"modify_item", {"filename", "renamed.txt"}},
      {"delete_item", {"", ""}},
      {"modify_item", {"contents", local("edited.txt", "edited").string()}},
  };
  // A new file whose upload job is in `state`: its identifier.
  auto created_in = [&](const std::string& name, const upload::UploadState& state) {
    json::Value created = request(
        "create_item",
        {{"parent", "ws:w1"}, {"filename", name}, {"contents", local(name, "uploaded").string()}});
    // The update has no condition and sets the state of every job in the queue. The loops below
    // empty the queue after each round so that it meets the new file's job alone.
    sql(conn(), "UPDATE upload_jobs SET state_json = ?",
        {text(upload::serialize_upload_state(state))});
    return created.find("item")->find("identifier")->as_string();
  };
  auto make = [&](const Change& change, const std::string& id) {
    if (change.member.first[0] == '\0') return request(change.call, {{"identifier", id}});
    return request(change.call, {{"identifier", id}, change.member});
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].call + std::string(" ") + changes[i].member.first);
    const std::string name = "new" + std::to_string(i) + ".txt";
    // The job is set to the last step before completion, so the change finds an upload that has
    // begun and cannot simply be altered.
    const std::string id = created_in(name, upload::Completing{});
    const std::string temp = id.substr(std::string("wsfile:").size());

    // The write lock held, as the upload's completion holds it, while the change looks.
    sql(conn(), "BEGIN IMMEDIATE");
    // The change runs on a second thread because it has to wait. In SQLite a held write lock still
    // lets another connection read, so the change sees the old state and then stops at its own
    // write.
    auto answer = std::async(std::launch::async, [&] { return make(changes[i], id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the change is past its look
    // The completion is written in the same transaction that holds the lock. The commit makes it
    // visible and frees the lock in one step, so the change cannot write before the new state is
    // there.
    sql(conn(), "UPDATE upload_jobs SET state_json = ?",
        {text(upload::serialize_upload_state(upload::Completed{}))});
    sql(conn(), "COMMIT");
    // The sync takes the service's file for the temporary row.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Plays the sync: the temporary row goes and a row with the same name and an identifier of the
    // service, such as "n0", takes its place.
    sql(conn(), "DELETE FROM workspace_files WHERE file_id = ?", {text(temp)});
    file("workspace", "w1", "n" + std::to_string(i), "w1", name);

    const json::Value got = answer.get();  // asked again under the service's identifier
    ASSERT_TRUE(failed(got)) << json::write_value(got);
    EXPECT_EQ(code(got), -1005);
    EXPECT_EQ(value(conn(), "SELECT count(*) FROM mutation_jobs"), "0");
    // An edit would queue an upload whose target names the file it replaces, so the temporary
    // identifier is searched for in the targets too.
    EXPECT_EQ(value(conn(), "SELECT count(*) FROM upload_jobs WHERE target_json LIKE ?",
                    {text("%" + temp + "%")}),
              "0");
    sql(conn(), "DELETE FROM upload_jobs");
  }

  // A sync later than the wait: the change is refused for now, and neither the row nor the
  // queues change, so that it can be made again under the service's identifier.
  ExtensionEnvironment env = extension_environment();
  // Shortens the wait for the sync, which does not come in this part, so that each round ends
  // soon.
  env.settling_upload_wait = std::chrono::milliseconds(300);
  set_extension_environment(std::move(env));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(std::string("late sync: ") + changes[i].call + " " + changes[i].member.first);
    const std::string name = "late" + std::to_string(i) + ".txt";
    // The upload has already completed and nobody replaces the temporary row, so the change has to
    // run into the limit.
    const std::string id = created_in(name, upload::Completed{});
    const json::Value got = make(changes[i], id);
    ASSERT_TRUE(failed(got)) << json::write_value(got);
    // The code differs from the -1005 above: the item is still there under its temporary
    // identifier, so the caller is not told that it is gone.
    EXPECT_EQ(code(got), -1004);
    EXPECT_EQ(value(conn(), "SELECT name FROM workspace_files WHERE file_id = ?",
                    {text(id.substr(std::string("wsfile:").size()))}),
              name);
    EXPECT_EQ(value(conn(), "SELECT count(*) FROM mutation_jobs"), "0");
    // The one job is the file's own upload from its creation; an edit queued beside it would make
    // two.
    EXPECT_EQ(value(conn(), "SELECT count(*) FROM upload_jobs"), "1");
    sql(conn(), "DELETE FROM upload_jobs");
  }
}

// Deleting a new file before its upload started drops the upload, its edits and their staged
// copies, and queues nothing; once the upload has started, the deletion is queued.
TEST_F(OperationsTest, DeletingANewFileBeforeItsUploadDropsTheUploadAndItsCopies) {
  auto create = [&](const std::string& name) {
    json::Value created = request(
        "create_item",
        {{"parent", "ws:w1"}, {"filename", name}, {"contents", local(name, "contents").string()}});
    return created.find("item")->find("identifier")->as_string();
  };
  const std::string id = create("a.txt");
  EXPECT_FALSE(failed(request(
      "modify_item", {{"identifier", id}, {"contents", local("a2.txt", "edited").string()}})));
  // The creation and the edit each have an upload with its own staged copy, so the deletion has
  // two of both to remove.
  ASSERT_EQ(value(conn(), "SELECT count(*) FROM upload_jobs"), "2");

  EXPECT_FALSE(failed(request("delete_item", {{"identifier", id}})));
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM upload_jobs"), "0");
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM mutation_jobs"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(container_ / "uploads"));
  // The file did not reach the service, yet its deletion stands in the history as completed.
  EXPECT_EQ(history("a.txt"), "completed: -");

  // Its upload under way: the deletion waits for it in a job.
  const std::string sent = create("b.txt");
  // Puts the upload past its first chunk, which is enough for it to count as started.
  sql(conn(), "UPDATE upload_jobs SET state_json = '{\"Uploading\":{\"next_chunk_order\":1}}'");
  EXPECT_FALSE(failed(request("delete_item", {{"identifier", sent}})));
  EXPECT_EQ(value(conn(), "SELECT mutation_type || ' ' || node_id FROM mutation_jobs"),
            "delete " + sent.substr(7));
  // The running upload and its staged copy must survive the deletion, since the queued delete can
  // act only once the file exists at the service.
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM upload_jobs"), "1");
  EXPECT_FALSE(std::filesystem::is_empty(container_ / "uploads"));

  // A job whose staged copy lies outside the staging folders: the job goes, the file stays.
  sql(conn(), "DELETE FROM upload_jobs");
  const std::string planted = create("c.txt");
  // The file's name is made from the new file's own identifier, and it lies in the test's local
  // folder. What sets it apart from a staged copy is the place.
  const std::filesystem::path precious = local(planted.substr(7) + ".tmp", "someone else's file");
  sql(conn(), "UPDATE upload_jobs SET temp_file_path = ?", {text(precious.string())});
  EXPECT_FALSE(failed(request("delete_item", {{"identifier", planted}})));
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM upload_jobs"), "0");
  EXPECT_TRUE(std::filesystem::exists(precious));
  EXPECT_TRUE(
      logged("Left a cancelled upload's copy outside the staging folders: " + precious.string()));
}

// The same save handed over again (its first answer lost with a crash) finds its bytes in the
// upload on its way and queues none; other bytes, or those of an upload given up, are queued.
TEST_F(OperationsTest, AContentUpdateWithTheBytesOfTheUploadOnItsWayQueuesNothing) {
  auto jobs = [&] { return value(conn(), "SELECT count(*) FROM upload_jobs"); };
  // Hands over the contents as a new save would and expects success whether or not an upload is
  // queued; the count of jobs tells the two apart.
  auto send = [&](const std::string& id, const std::string& contents) {
    json::Value answer = request(
        "modify_item", {{"identifier", id}, {"contents", local("edit", contents).string()}});
    EXPECT_FALSE(failed(answer)) << json::write_value(answer);
  };
  json::Value created = request(
      "create_item",
      {{"parent", "ws:w1"}, {"filename", "a.txt"}, {"contents", local("a.txt", "first").string()}});
  const std::string id = created.find("item")->find("identifier")->as_string();
  // The bytes equal those of the creation, whose upload has not run yet, so there is nothing to
  // add.
  send(id, "first");
  EXPECT_EQ(jobs(), "1");
  EXPECT_TRUE(logged("Skipping upload for 'a.txt': its upload on its way has these bytes"));
  send(id, "second");
  send(id, "second");
  // One job for the creation and one for "second". Its repetition found the same bytes in the
  // newest upload.
  EXPECT_EQ(jobs(), "2");
  // Back to the first bytes: a change of its own, after the second's upload.
  send(id, "first");
  // The comparison is with the newest upload, not with an older one. Matching "first" against the
  // creation's job would leave "second" as the final contents.
  EXPECT_EQ(jobs(), "3");
  // Three jobs, three staged copies: the skipped saves left none behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(container_ / "uploads"),
                          std::filesystem::directory_iterator()),
            3);

  // A file of the service: its replacement on its way, or given up.
  wsfile("f", "w1", "f.txt", "stored");
  send("wsfile:f", "newer");
  send("wsfile:f", "newer");
  EXPECT_EQ(jobs(), "4");
  // The quotes in the pattern match the identifier f as a whole JSON string, so the uploads of the
  // other file keep their state.
  sql(conn(), "UPDATE upload_jobs SET status_category = 'failed' WHERE target_json LIKE '%\"f\"%'");
  send("wsfile:f", "newer");
  // An upload that was given up will not deliver its bytes, so the same contents have to be queued
  // again.
  EXPECT_EQ(jobs(), "5");
}

}  // namespace
}  // namespace kestro::extension::testing
