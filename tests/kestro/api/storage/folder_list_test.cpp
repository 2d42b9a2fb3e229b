// The paged folder listing against the fake service: requests, paging with cursors, the
// cursor-invalidated restart, and the decoding of the node records.
#include "kestro/api/storage/folder_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "core/error/causes.h"
#include "kestro/api/api_test_support.h"
#include "kestro/api/error.h"
#include "kestro/api/response.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/printers/core_printers.h"

namespace kestro::api {
namespace {

using log::Level;
using testing::LogCapture;

// The token is stored in the fake account during setup and passed with every listing here, so the
// authorization header can be checked as "Bearer " plus this text.
constexpr std::string_view kStorageToken = "at-storage";
constexpr std::string_view kWorkspace = "ws-1";
constexpr std::string_view kShare = "sh-1";
// Path of the workspace root listing with its leading slash, as the fake records and scripts it.
// The endpoint field in the share log records has no such slash, and the URL built for an expected
// message strips it with substr(1).
constexpr std::string_view kListPath = "/v1.0/workspace/ws-1/storage/root/list";

// Fixture for listings answered in two ways: by the fake's storage routes working on account data,
// or by answers scripted for one path. A scripted answer is used up by one request, in the order
// queued; later requests fall through to the routes. Several tests rely on that hand-over in the
// middle of a listing.
class FolderListTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_storage_routes(fake_);
    fake_.account().update(
        [](testing::AccountData& d) { d.access_token = std::string(kStorageToken); });
  }

  // `count` children of the container's root named c000, c001, ... (added in reverse so the
  // listing's name order is visible); every third is a folder, every third a note.
  void add_children(std::string_view container, int count) {
    // Index modulo three picks the kind: 0 is a plain file, 1 a folder, 2 a note. With a count of
    // 3 that gives file c000, folder c001 and note c002.
    for (int i = count - 1; i >= 0; --i) {
      testing::FakeNode node;
      node.id = fmt::format("{}-n{:03}", container, i);
      node.container_id = std::string(container);
      // Padding to three digits keeps text order equal to numeric order up to c999; without it c10
      // would sort before c2 and the name checks would fail.
      node.name = fmt::format("c{:03}", i);
      node.is_folder = i % 3 == 1;
      node.is_note = i % 3 == 2;
      // The content is as long as the index, so a listed file's size tells which child it came
      // from: c006 has 6 bytes.
      node.contents = std::string(static_cast<std::size_t>(i), 'x');
      testing::add_fake_node(fake_.account(), node);
    }
  }

  Result<FolderListing> list_workspace_root() {
    return storage_folder_list(client_, kStorageToken, ContainerType::Workspace, kWorkspace,
                               "root");
  }

  // A page answer holding `items` (a JSON array text) and `pagination` (an object text).
  void answer_page(std::string items,
                   std::string pagination = R"({"has_more":false,"page_size":100})",
                   std::string path = std::string(kListPath)) {
    // The parts are pasted in as raw text and not checked, so a case can pass items that are no
    // list or a pagination object with a member left out. Each call queues one answer.
    answer("GET", std::move(path),
           R"({"result":true,"nodes":{"items":)" + items + R"(},"pagination":)" + pagination + "}");
  }

  // Query strings in order of arrival and still percent-encoded, so a test can tell a first page
  // (no cursor) from a later one.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.raw_query);
    return out;
  }
};

// Members shared by files and notes. Neither "type" nor "size" is among them: node() adds the
// first, and each case supplies the second as number, text or null, or leaves it out to provoke
// the missing field error.
constexpr std::string_view kFileMembers =
    R"("id":"f1","name":"a.txt","parent":"root","version":"3","created":"c","modified":"m",)"
    R"("restricted":false,"dmca":false,"locked":false,"hash":"h","hash_algo":"sha256",)"
    R"("mimetype":"text/plain","mimecategory":"document")";
// Folder members, without a size. The dmca flag is true here, unlike the other two flags, so a
// decoder that mixed up the flags would be noticed.
constexpr std::string_view kFolderMembers =
    R"("id":"d1","name":"docs","parent":"root","version":"1","created":"c","modified":"m",)"
    R"("restricted":false,"dmca":true,"locked":false)";

// Puts the type first, then the members, then any extra ones after a comma. An extra member may
// repeat a name already in `members`, giving an object that holds it twice.
std::string node(std::string_view type, std::string_view members, std::string_view extra = {}) {
  std::string out = R"({"type":")" + std::string(type) + R"(",)" + std::string(members);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// 250 children at 100 a page take three requests: 100, 100 and 50 nodes. The first carries no
// cursor, and the next two carry the cursor handed out by the page before.
TEST_F(FolderListTest, AFolderOfAFewHundredChildrenIsReadPageByPageWithCursors) {
  add_children(kWorkspace, 250);
  auto listing = list_workspace_root();
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // listing that succeeded.
  ASSERT_TRUE(listing) << listing.error().chain() << log_.dump();

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The fake writes its listing generation into each cursor, so the expected text is built from
  // the current value. With generation 7 the second request would carry cur+7/100=, encoded as
  // cur%2B7%2F100%3D.
  const std::string generation = std::to_string(
      fake_.account().read([](const testing::AccountData& d) { return d.listing_generation; }));
  EXPECT_EQ(requests[0].raw_query, "sort_by=name&sort_dir=asc&page_size=100");
  // The fake's cursors hold "+", "/" and "=", which must arrive encoded.
  EXPECT_EQ(requests[1].raw_query,
            "sort_by=name&sort_dir=asc&page_size=100&cursor=cur%2B" + generation + "%2F100%3D");
  EXPECT_EQ(requests[2].raw_query,
            "sort_by=name&sort_dir=asc&page_size=100&cursor=cur%2B" + generation + "%2F200%3D");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.raw_path, kListPath);
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("authorization"), "Bearer at-storage");
  }

  ASSERT_EQ(listing->files.size() + listing->folders.size() + listing->notes.size(), 250u);
  // Indexes 0 to 249 hold 84 multiples of three (0 to 249), while the other two remainders have 83
  // each (1 to 247 and 2 to 248).
  EXPECT_EQ(listing->files.size(), 84u);
  EXPECT_EQ(listing->folders.size(), 83u);
  EXPECT_EQ(listing->notes.size(), 83u);
  // Files are the children 0, 3, 6 and so on, so position i must hold child 3 * i in both name and
  // size. This also shows that name order survives across page borders and the split into three
  // lists.
  for (std::size_t i = 0; i < listing->files.size(); ++i) {
    EXPECT_EQ(listing->files[i].name, fmt::format("c{:03}", 3 * i));
    EXPECT_EQ(listing->files[i].size, static_cast<std::int64_t>(3 * i));
  }
  EXPECT_EQ(listing->folders.front().name, "c001");
  EXPECT_EQ(listing->folders.back().name, "c247");
  EXPECT_EQ(listing->notes.front().name, "c002");
  EXPECT_EQ(listing->notes.back().name, "c248");

  const auto pages = log_.all(Level::Debug, kWorkspaceNodeTarget, "Page retrieved");
  ASSERT_EQ(pages.size(), 3u);
  // The last page holds the 50 nodes left after two full pages, while total_nodes is the running
  // sum over the pages read so far.
  EXPECT_EQ(LogCapture::field(pages[2], "nodes_in_page"), "50");
  EXPECT_EQ(LogCapture::field(pages[2], "total_nodes"), "250");
  EXPECT_EQ(LogCapture::field(pages[1], "has_more"), "true");
  EXPECT_EQ(LogCapture::field(pages[2], "has_more"), "false");
  const auto fetching = log_.all(Level::Debug, kWorkspaceNodeTarget, "Fetching page");
  ASSERT_EQ(fetching.size(), 3u);
  EXPECT_EQ(LogCapture::field(fetching[2], "page"), "3");
  // Workspace records carry no endpoint field; the share records do, which the share test checks.
  EXPECT_EQ(LogCapture::field(fetching[0], "endpoint"), std::nullopt);
  auto done =
      log_.find(Level::Debug, kWorkspaceNodeTarget, "Workspace storage folder list complete");
  ASSERT_TRUE(done);
  EXPECT_EQ(LogCapture::field(*done, "file_count"), "84");
  EXPECT_EQ(LogCapture::field(*done, "note_count"), "83");
  EXPECT_EQ(LogCapture::field(*done, "folder_count"), "83");
}

// The three children are a file, the folder sh-1-n001 and a note; one more file is placed inside
// that folder. Listing the root and then the folder shows that the folder id goes into the path
// and that a listing returns direct children, not deeper ones.
TEST_F(FolderListTest, AShareListingUsesTheSharePathAndItsOwnLogRecords) {
  add_children(kShare, 3);
  testing::FakeNode inner;
  inner.id = "inner";
  inner.container_id = std::string(kShare);
  inner.parent_id = "sh-1-n001";
  inner.name = "deep.bin";
  testing::add_fake_node(fake_.account(), inner);

  auto root = storage_folder_list(client_, kStorageToken, ContainerType::Share, kShare, "root");
  ASSERT_TRUE(root) << root.error().chain();
  auto sub = storage_folder_list(client_, kStorageToken, ContainerType::Share, kShare, "sh-1-n001");
  ASSERT_TRUE(sub) << sub.error().chain();
  ASSERT_EQ(sub->files.size(), 1u);
  EXPECT_EQ(sub->files[0].parent, "sh-1-n001");
  EXPECT_EQ(fake_.requests()[1].raw_path, "/v1.0/share/sh-1/storage/sh-1-n001/list");

  // Both listings log under this target, and find() yields the record of the earlier one, hence
  // the root endpoint and a folder count of 1.
  auto fetching = log_.find(Level::Debug, kShareNodeTarget, "Fetching page");
  ASSERT_TRUE(fetching);
  EXPECT_EQ(LogCapture::field(*fetching, "endpoint"), "v1.0/share/sh-1/storage/root/list");
  auto done = log_.find(Level::Debug, kShareNodeTarget, "Share storage folder list complete");
  ASSERT_TRUE(done);
  EXPECT_EQ(LogCapture::field(*done, "endpoint"), "v1.0/share/sh-1/storage/root/list");
  EXPECT_EQ(LogCapture::field(*done, "folder_count"), "1");
}

// A slash, question mark or space in an id must become %2F, %3F or %20, or it would split the path
// or start the query. Dots are left as they are by percent-encoding, so an id that is just ".."
// would still be a parent step in the path and is refused, as is an empty id.
TEST_F(FolderListTest, IdentifiersAreEncodedAsOnePathSegmentAndEmptyOnesRefused) {
  answer_page("[]", R"({"has_more":false,"page_size":100})",
              "/v1.0/workspace/ws%2F..%3Fx/storage/a%20b/list");
  auto odd =
      storage_folder_list(client_, kStorageToken, ContainerType::Workspace, "ws/..?x", "a b");
  ASSERT_TRUE(odd) << odd.error().chain();
  EXPECT_EQ(fake_.requests().back().raw_path, "/v1.0/workspace/ws%2F..%3Fx/storage/a%20b/list");

  fake_.clear_requests();
  EXPECT_FALSE(storage_folder_list(client_, kStorageToken, ContainerType::Workspace, "", "root"));
  EXPECT_FALSE(storage_folder_list(client_, kStorageToken, ContainerType::Share, kShare, ".."));
  // Both refusals come before anything is sent.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(FolderListTest, AnInvalidatedCursorRestartsTheListingOnce) {
  add_children(kWorkspace, 250);
  // The second request with a cursor (the third page) is refused.
  fake_.account().update([](testing::AccountData& d) {
    // The first request with a cursor (page 2) passes and the next one (page 3) is refused. Both
    // counters are then used up, so the cursors of the restarted listing are accepted.
    d.cursor_requests_to_pass = 1;
    d.cursor_requests_to_refuse = 1;
  });
  auto listing = list_workspace_root();
  ASSERT_TRUE(listing) << listing.error().chain() << log_.dump();
  // The 200 nodes read before the refusal must be thrown away; keeping them would give 450 instead
  // of 250.
  EXPECT_EQ(listing->files.size() + listing->folders.size() + listing->notes.size(), 250u);
  EXPECT_EQ(listing->files.front().name, "c000");

  const auto q = queries();
  // Three requests up to the refusal and three for the full second run. The fourth has no cursor,
  // which shows that the restart begins at the first page and does not retry the refused one.
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(q[3], "sort_by=name&sort_dir=asc&page_size=100");
  const auto restarts = log_.all(Level::Info, kWorkspaceNodeTarget,
                                 "Pagination cursor invalidated, restarting folder listing");
  ASSERT_EQ(restarts.size(), 1u);
  // The restart record names the page that was refused, while the page number in the fetching
  // records starts again from 1.
  EXPECT_EQ(LogCapture::field(restarts[0], "page"), "3");
  EXPECT_EQ(LogCapture::field(restarts[0], "folder_id"), "root");
  const auto fetching = log_.all(Level::Debug, kWorkspaceNodeTarget, "Fetching page");
  ASSERT_EQ(fetching.size(), 6u);
  EXPECT_EQ(LogCapture::field(fetching[3], "page"), "1");
  // A restart that works out is logged at info level and leaves no failure warning.
  EXPECT_FALSE(
      log_.contains(Level::Warn, kWorkspaceNodeTarget, "Failed to list workspace storage folder"));
}

// One call may restart once. With 150 children there are two pages: page 1 is read, page 2
// refused, page 1 read again, page 2 refused again. That makes four requests, one restart record,
// and then the service's error goes to the caller.
TEST_F(FolderListTest, ASecondInvalidationInOneCallFailsIt) {
  add_children(kWorkspace, 150);
  fake_.account().update([](testing::AccountData& d) { d.cursor_requests_to_refuse = 2; });
  auto listing = list_workspace_root();
  ASSERT_FALSE(listing);
  auto api_error = find_kestro_api_error(listing.error());
  ASSERT_TRUE(api_error);
  EXPECT_EQ(api_error->api_error.code, 175408);
  EXPECT_EQ(api_error->http_status, 400);
  EXPECT_EQ(fake_.request_count(), 4u);
  EXPECT_EQ(log_.count(Level::Info, kWorkspaceNodeTarget,
                       "Pagination cursor invalidated, restarting folder listing"),
            1u);
  auto warn =
      log_.find(Level::Warn, kWorkspaceNodeTarget, "Failed to list workspace storage folder");
  ASSERT_TRUE(warn);
  EXPECT_EQ(LogCapture::field(*warn, "error_code"), "175408");
}

TEST_F(FolderListTest, AChangedTreeInvalidatesTheCursorsHandedOut) {
  add_children(kWorkspace, 150);
  auto first = list_workspace_root();
  ASSERT_TRUE(first);
  // A cursor of an older generation is refused by the service itself.
  testing::invalidate_listing_cursors(fake_.account());
  fake_.clear_requests();
  // The scripted first page hands out a cursor of generation 1, which the account has left behind.
  // The next request goes to the fake's own route, which refuses it, and the restart then reads
  // two real pages: four requests in all.
  answer_page("[" + node("file", kFileMembers, R"("size":1)") + "]",
              R"({"has_more":true,"next_cursor":"cur+1/100=","page_size":100})");
  auto second = list_workspace_root();
  ASSERT_TRUE(second) << second.error().chain();
  // The stale cursor was refused, the listing restarted and read the current tree.
  EXPECT_EQ(fake_.request_count(), 4u);
  // The scripted file a.txt belongs to the dropped first run; had it been kept, the sum would be
  // 151.
  EXPECT_EQ(second->files.size() + second->folders.size() + second->notes.size(), 150u);
}

// The invalidated-cursor code leads to a restart only if the request carried a cursor. On a first
// page, restarting would just repeat the same request, so the error is returned after one request,
// like any other service error.
TEST_F(FolderListTest, ErrorAnswersThatDoNotRestart) {
  struct Case {
    const char* name;
    std::int64_t code;
    int status;
  };
  for (const Case& c : {Case{"cursor code without a cursor", 175408, 400},
                        Case{"billing", 1696, 402}, Case{"token", 10011, 401}}) {
    SCOPED_TRACE(c.name);
    // Requests and log records are cleared for each case, since the counts below are meant per
    // case.
    fake_.clear_requests();
    log_.clear();
    // Doubled braces are how fmt writes literal ones; the single pair takes the code.
    answer("GET", std::string(kListPath),
           fmt::format(R"({{"result":false,"error":{{"code":{},"text":"No"}}}})", c.code),
           c.status);
    auto listing = list_workspace_root();
    ASSERT_FALSE(listing);
    auto api_error = find_kestro_api_error(listing.error());
    ASSERT_TRUE(api_error);
    EXPECT_EQ(api_error->api_error.code, c.code);
    EXPECT_EQ(api_error->http_status, c.status);
    EXPECT_EQ(fake_.request_count(), 1u);
    EXPECT_EQ(
        log_.count(Level::Warn, kWorkspaceNodeTarget, "Failed to list workspace storage folder"),
        1u);
    EXPECT_FALSE(log_.contains(Level::Info, kWorkspaceNodeTarget,
                               "Pagination cursor invalidated, restarting folder listing"));
  }
}

// Two answers that would keep the loop going forever are turned into errors: has_more without a
// next cursor, and a next cursor equal to the one just sent.
TEST_F(FolderListTest, PagingThatWouldNeverEndFailsTheCall) {
  const std::string item = "[" + node("file", kFileMembers, R"("size":1)") + "]";
  answer_page(item, R"({"has_more":true,"page_size":100})");
  auto no_cursor = list_workspace_root();
  ASSERT_FALSE(no_cursor);
  EXPECT_THAT(no_cursor.error().message(),
              ::testing::HasSubstr("says more pages follow but carries no next cursor"));
  EXPECT_EQ(fake_.request_count(), 1u);

  fake_.clear_requests();
  answer_page(item, R"({"has_more":true,"next_cursor":"same","page_size":100})");
  answer_page(item, R"({"has_more":true,"next_cursor":"same","page_size":100})");
  // The first page hands out "same" and is accepted, since its request had no cursor. The second
  // request sends "same" and gets it back, so the call fails after two requests.
  auto same_cursor = list_workspace_root();
  ASSERT_FALSE(same_cursor);
  EXPECT_THAT(same_cursor.error().message(),
              ::testing::HasSubstr("hands back the cursor it was asked with"));
  EXPECT_EQ(fake_.request_count(), 2u);
}

// has_more alone decides whether to go on; a next cursor beside has_more false is ignored. The
// page size comes as text here, which is accepted too.
TEST_F(FolderListTest, HasMoreFalseEndsTheListingEvenWithACursor) {
  answer_page("[" + node("file", kFileMembers, R"("size":1)") + "]",
              R"({"has_more":false,"next_cursor":"more","page_size":"100"})");
  auto listing = list_workspace_root();
  ASSERT_TRUE(listing) << listing.error().chain();
  EXPECT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(FolderListTest, AnEmptyFolderIsOneRequestAndThreeEmptyLists) {
  auto listing = list_workspace_root();
  ASSERT_TRUE(listing) << listing.error().chain();
  EXPECT_TRUE(listing->files.empty());
  EXPECT_TRUE(listing->folders.empty());
  EXPECT_TRUE(listing->notes.empty());
  EXPECT_EQ(fake_.request_count(), 1u);
}

// The first page arrives whole and the second is held open by the fake, so the cancel hits a
// listing that already has a node. The caller gets the cancellation error and not that node.
TEST_F(FolderListTest, ACancelledListingReturnsNoPartOfIt) {
  answer_page("[" + node("file", kFileMembers, R"("size":1)") + "]",
              R"({"has_more":true,"next_cursor":"c2","page_size":100})");
  fake_.script("GET", std::string(kListPath), testing::ScriptedAnswer::hold());
  runtime::CancellationToken cancel;
  // The thread waits until the fake is holding a request before it cancels, so the cancel cannot
  // come before the second page was asked for.
  std::thread canceller([&] {
    fake_.wait_for_held(1);
    cancel.cancel();
  });
  auto listing = storage_folder_list(client_, kStorageToken, ContainerType::Workspace, kWorkspace,
                                     "root", cancel);
  // The join comes before the assertions because a failed ASSERT leaves the test at once, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  fake_.release_hangs();
  ASSERT_FALSE(listing);
  ASSERT_NE(listing.error().find<TransportCause>(), nullptr);
  EXPECT_EQ(listing.error().find<TransportCause>()->kind, TransportErrorKind::Cancelled);
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(FolderListTest, FailuresOfALaterPageDropTheEarlierOnes) {
  add_children(kWorkspace, 120);
  fake_.script("GET", std::string(kListPath),
               testing::ScriptedAnswer::answer(
                   testing::FakeResponse::json(R"({"result":true,"nodes":{"items":[]},)"
                                               R"("pagination":{"has_more":true,)"
                                               R"("next_cursor":"x","page_size":100}})")));
  // The second answer is no JSON, so it fails as a parse error rather than an error reported by
  // the service. The cursor x in the expected URL shows that the later page is the one that
  // failed.
  fake_.script("GET", std::string(kListPath), testing::ScriptedAnswer::status(502, "<html>"));
  auto listing = list_workspace_root();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(),
            "Failed to parse response as JSON (url=" + fake_.url(kListPath.substr(1)) +
                "?sort_by=name&sort_dir=asc&page_size=100&cursor=x, status=502 Bad Gateway)");
  // The listing warning goes with errors the service reports in its answer; a body that cannot be
  // parsed does not produce it.
  EXPECT_FALSE(
      log_.contains(Level::Warn, kWorkspaceNodeTarget, "Failed to list workspace storage folder"));
}

// One page to decode: the items and pagination texts go to answer_page() unchanged, and `error` is
// compared with the whole message, not a part of it.
struct NodeCase {
  const char* name;
  std::string items;
  std::string pagination;
  const char* error;  // nullptr: the page reads
};

class NodeDecodingTest : public FolderListTest, public ::testing::WithParamInterface<NodeCase> {};

// One bad node or pagination member fails the whole call instead of being skipped, and the failure
// is logged at error level under the response target.
TEST_P(NodeDecodingTest, ReadsOrRefusesTheWholePage) {
  const NodeCase& c = GetParam();
  answer_page(c.items, c.pagination);
  auto listing = list_workspace_root();
  if (c.error == nullptr) {
    EXPECT_TRUE(listing) << listing.error().chain();
  } else {
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message(), c.error);
    EXPECT_TRUE(log_.contains(Level::Error, kResponseTarget,
                              "Failed to deserialize successful API response"));
  }
}

const std::string kPage = R"({"has_more":false,"page_size":100})";

// A one-file page whose size is the given raw JSON text, so the caller writes the quotes when a
// string is wanted.
std::string with_size(std::string_view size) {
  return "[" + node("file", kFileMembers, R"("size":)" + std::string(size)) + "]";
}

// The cases mark where decoding is lenient and where strict: sizes and page sizes may be numbers
// or numeric text, and unknown members are ignored, but flags must be real booleans. The hash case
// holds the member twice, and the later null must still be refused. 2147483648 is one above the
// largest 32-bit signed value. The extra member case replaces the opening brace at index 1, so the
// unknown member stands before "type".
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeDecodingTest,
    ::testing::Values(
        NodeCase{"size as text", with_size(R"("1024")"), kPage, nullptr},
        NodeCase{"size as number", with_size("1024"), kPage, nullptr},
        NodeCase{"size with a fraction", with_size("10.5"), kPage,
                 "invalid type: floating point `10.5`, expected i64"},
        NodeCase{"size empty", with_size(R"("")"), kPage, "cannot parse integer from empty string"},
        NodeCase{"size null", with_size("null"), kPage, "expected number or string, got: null"},
        NodeCase{"unknown type", "[" + node("link", kFolderMembers) + "]", kPage,
                 "unknown variant `link`, expected one of `file`, `folder`, `note`"},
        NodeCase{"no type", "[{" + std::string(kFolderMembers) + "}]", kPage,
                 "missing field `type`"},
        NodeCase{"type not text", R"([{"type":3,)" + std::string(kFolderMembers) + "}]", kPage,
                 "invalid type: integer `3`, expected variant identifier"},
        NodeCase{"hash null", "[" + node("file", kFileMembers, R"("size":1,"hash":null)") + "]",
                 kPage, "invalid type: null, expected a string"},
        NodeCase{"note without size", "[" + node("note", kFileMembers) + "]", kPage,
                 "missing field `size`"},
        NodeCase{"flag as text",
                 R"([{"type":"folder","id":"d","name":"n","parent":"p","version":"1",)"
                 R"("created":"c","modified":"m","restricted":"true","dmca":false,)"
                 R"("locked":false}])",
                 kPage, R"(invalid type: string "true", expected a boolean)"},
        NodeCase{"node as a number", "[5]", kPage,
                 "invalid type: integer `5`, expected internally tagged enum Node"},
        NodeCase{"items not a list", R"({"a":1})", kPage, "invalid type: map, expected a sequence"},
        NodeCase{"no page size", "[]", R"({"has_more":false})", "missing field `page_size`"},
        NodeCase{"page size out of range", "[]", R"({"has_more":false,"page_size":2147483648})",
                 "invalid value: integer `2147483648`, expected i32"},
        NodeCase{"page size as text", "[]", R"({"has_more":false,"page_size":"100"})", nullptr},
        NodeCase{"extra member", with_size("1").replace(1, 1, R"({"owner":"x",)"), kPage, nullptr}),
    [](const ::testing::TestParamInfo<NodeCase>& case_info) {
      // Test name suffixes may hold only letters, digits and underscores, so "size as text"
      // becomes size_as_text. Case names must stay distinct after this change. The cast matters
      // because isalnum is undefined for negative char values.
      std::string out;
      for (const char* p = case_info.param.name; *p != '\0'; ++p) {
        out += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
      }
      return out;
    });

TEST_F(FolderListTest, ALoneSurrogateInANameReadsAsTheReplacementCharacter) {
  // One child's name must not make its page (and so its siblings) unreadable.
  std::string hostile(kFolderMembers);
  // The raw string keeps the backslash, so the JSON text holds the escape itself and the decoder
  // meets half a surrogate pair with no partner.
  hostile.replace(hostile.find("docs"), 4, R"(d\udc80cs)");
  answer_page("[" + node("folder", hostile) + "," + node("file", kFileMembers, R"("size":1)") +
              "]");
  auto listing = list_workspace_root();
  ASSERT_TRUE(listing) << listing.error().chain();
  ASSERT_EQ(listing->folders.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. The literal is split because a hex escape takes in every hex
  // digit that follows, and the c of "cs" would become part of it.
  EXPECT_EQ(listing->folders[0].name,
            "d\xEF\xBF\xBD"
            "cs");
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].name, "a.txt");
}

// Covers the optional members, with null and absent both reading as no value, and a node written
// as an array instead of an object. In the array the type comes first and the fields follow by
// position: the tenth entry, true, is the locked flag, the null after it the lock info, and 7 the
// size.
TEST_F(FolderListTest, RecordsKeepWhatTheServiceSent) {
  const std::string lock = R"("lock_info":{"by":"u2","until":[1,2]})";
  answer_page("[" + node("note", kFileMembers, R"("size":"12","metadata":{"k":true},)" + lock) +
              "," + node("folder", kFolderMembers, R"("is_share_root":null)") + "," +
              node("folder", kFolderMembers, R"("is_share_root":true,"share_id":"sh-9")") + "," +
              R"(["file","f2","b.bin","d1","1","c","m",false,false,true,null,7,"h","sha256",)"
              R"("x/y","binary",null]])");
  auto listing = list_workspace_root();
  ASSERT_TRUE(listing) << listing.error().chain();
  ASSERT_EQ(listing->notes.size(), 1u);
  const File& note = listing->notes[0];
  EXPECT_EQ(note.id, "f1");
  EXPECT_EQ(note.size, 12);
  EXPECT_EQ(note.mimecategory, "document");
  ASSERT_TRUE(note.lock_info);
  // Lock info and metadata are kept as JSON values of whatever shape, so writing them out gives
  // back the text that was sent.
  EXPECT_EQ(json::write_value(*note.lock_info), R"({"by":"u2","until":[1,2]})");
  ASSERT_TRUE(note.metadata);
  EXPECT_EQ(json::write_value(*note.metadata), R"({"k":true})");
  ASSERT_EQ(listing->folders.size(), 2u);
  EXPECT_EQ(listing->folders[0].is_share_root, std::nullopt);
  EXPECT_EQ(listing->folders[0].share_id, std::nullopt);
  EXPECT_TRUE(listing->folders[0].dmca);
  EXPECT_EQ(listing->folders[1].is_share_root, true);
  EXPECT_EQ(listing->folders[1].share_id, "sh-9");
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].name, "b.bin");
  EXPECT_TRUE(listing->files[0].locked);
  EXPECT_EQ(listing->files[0].lock_info, std::nullopt);
  EXPECT_EQ(listing->files[0].size, 7);
}

}  // namespace
}  // namespace kestro::api
