// The upload-session calls against the fake service: the exact requests, a whole upload in
// chunks, the session read back, and error answers.
#include "kestro/api/upload/upload_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestro/api/api_test_support.h"
#include "kestro/api/error.h"
#include "kestro/api/response.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/upload_routes.h"

namespace kestro::api {
namespace {

using log::Level;
using testing::LogCapture;

// Takes upload sessions through their life against the fake: opening one for a new or an existing
// file, sending numbered chunks, reading the session back and completing it. The helpers open()
// and send_chunks() do the common part, and the session id returned by the first ties all later
// calls together. Requests are checked field by field and part by part, and completed files are
// looked up among the account's nodes. The last tests feed canned session records to upload_status
// to fix which JSON forms are read and which are refused.
constexpr std::string_view kToken = "at-upload";

// The client, the fake, the log capture and answer() come from ApiTest. Each test opens its own
// sessions, or names made-up ones where no real session is needed.
class UploadCallsTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_upload_routes(fake_);
    fake_.account().update([](testing::AccountData& d) { d.access_token = std::string(kToken); });
  }

  // Opens a session for `contents` as a new file in the root of "ws-1".
  std::string open(const std::string& contents, std::string_view name = "report.pdf") {
    // The size and the hash describe the whole file here; each chunk later brings its own.
    auto created = create_upload_with_destination(client_, kToken, contents.size(), name,
                                                  testing::fake_sha256_hex(contents),
                                                  kUploadHashAlgo, "ws-1", "root");
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed opening is recorded
    // and yields an empty id, which the later calls refuse without sending.
    EXPECT_TRUE(created) << created.error().chain();
    return created ? created->id : std::string();
  }

  // Sends `contents` in chunks of the upload chunk size, numbered from 1.
  void send_chunks(const std::string& session, const std::string& contents) {
    std::int32_t order = 1;
    // substr cuts the last piece short, so contents one byte longer than the chunk size give a
    // full chunk numbered 1 and a single byte numbered 2. Empty contents send nothing.
    for (std::size_t at = 0; at < contents.size(); at += kUploadChunkSize, ++order) {
      std::string chunk = contents.substr(at, kUploadChunkSize);
      // Hash and size are taken before the call, which moves the chunk away; the order in which a
      // call's arguments are evaluated is not fixed.
      const std::string hash = testing::fake_sha256_hex(chunk);
      const std::uint64_t size = chunk.size();
      Status sent = upload_chunk(client_, kToken, session, size, hash, kUploadHashAlgo, order,
                                 std::move(chunk));
      // In a helper a failed assertion leaves only the helper; the calling test goes on.
      ASSERT_TRUE(sent) << sent.error().chain();
    }
  }

  // Hands out a copy of the list, so callers can loop over it outside the read.
  std::vector<testing::FakeNode> nodes() const {
    return fake_.account().read([](const testing::AccountData& d) { return d.nodes; });
  }
};

TEST_F(UploadCallsTest, OpeningFormsInTheirFixedOrder) {
  // Has the length of a SHA-256 in hex but belongs to no contents. That is enough here, as no
  // chunk follows to be checked.
  const std::string hash(64, 'a');
  auto created = create_upload_with_destination(client_, kToken, 1048576, "Q1 & Q2.pdf", hash,
                                                "sha256", "ws-1", "folder 7");
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_THAT(created->id, ::testing::StartsWith("upload-"));
  // An update names the file it replaces with file_id where a create names a folder_id. A size of
  // 0 is accepted.
  auto update = create_upload_update(client_, kToken, 0, "b.txt", hash, "sha256", "sh-1", "f-9");
  ASSERT_TRUE(update) << update.error().chain();

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Comparing the whole body fixes the order of the fields as well as their escaping: "Q1 &
  // Q2.pdf" becomes Q1+%26+Q2.pdf and "folder 7" becomes folder+7.
  EXPECT_EQ(requests[0].body, "action=create&size=1048576&name=Q1+%26+Q2.pdf&hash=" + hash +
                                  "&hash_algo=sha256&instance_id=ws-1&folder_id=folder+7");
  EXPECT_EQ(requests[1].body, "action=update&size=0&name=b.txt&hash=" + hash +
                                  "&hash_algo=sha256&instance_id=sh-1&file_id=f-9");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.raw_path, "/v1.0/upload");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("authorization"), "Bearer at-upload");
  }
  // Two calls were made, and the event expected here is that of the first, with the call's own
  // span as the last in its list.
  auto span_event = log_.find(Level::Debug, kResponseTarget, "Received API response");
  ASSERT_TRUE(span_event);
  ASSERT_FALSE(span_event->spans.empty());
  EXPECT_EQ(span_event->spans.back().name, "create_upload_with_destination");
  EXPECT_EQ(span_event->spans.back().target, kUploadCreateTarget);
}

TEST_F(UploadCallsTest, AChunkIsAMultipartFormWithItsPartsInOrder) {
  const std::string session = open("0123456789");
  // Drops the opening request, so that index 0 below is the chunk.
  fake_.clear_requests();
  // The explicit length keeps the leading zero byte, at which a plain C string would end. The
  // written characters make 17 bytes and the 18th is the literal's closing zero, so the data has a
  // zero at both ends and the size part must read 18. The hex escape stops at z because z is not a
  // hex digit.
  const std::string bytes = std::string("\0\x01zz-secret-bytes", 18);
  ASSERT_TRUE(upload_chunk(client_, kToken, session, bytes.size(), testing::fake_sha256_hex(bytes),
                           "sha256", 1, bytes));
  const auto seen = fake_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.raw_path, "/v1.0/upload/" + session + "/chunk/");
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-upload");
  // Only the beginning is compared, since the boundary after it is left open.
  EXPECT_THAT(seen.header("content-type").value_or(""),
              ::testing::StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(seen.parts.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"size", "18"},
      {"hash", testing::fake_sha256_hex(bytes)},
      {"hash_algo", "sha256"},
      {"order", "1"}};
  // The four text parts come first and must carry neither a file name nor a content type; only the
  // part with the bytes has them.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(seen.parts[i].name, texts[i].first);
    EXPECT_EQ(seen.parts[i].data, texts[i].second);
    EXPECT_EQ(seen.parts[i].file_name, "");
    EXPECT_EQ(seen.parts[i].content_type, "");
  }
  EXPECT_EQ(seen.parts[4].name, "chunk");
  EXPECT_EQ(seen.parts[4].file_name, "chunk");
  EXPECT_EQ(seen.parts[4].content_type, "application/octet-stream");
  EXPECT_EQ(seen.parts[4].data, bytes);

  // The call logs its arguments except the token and the bytes, and the list below pins exactly
  // which fields appear.
  auto debug = log_.find(Level::Debug, kUploadTarget, "upload_chunk");
  ASSERT_TRUE(debug);
  std::vector<std::string> names;
  for (const auto& f : debug->fields) names.push_back(f.name);
  EXPECT_THAT(names, ::testing::ElementsAre("endpoint", "upload_session_id", "size", "hash",
                                            "hash_algo", "order"));
  EXPECT_EQ(LogCapture::field(*debug, "endpoint"), "v1.0/upload/" + session + "/chunk/");
  // Nothing made of the chunk's bytes reaches a log record.
  EXPECT_THAT(log_.dump(), ::testing::Not(::testing::HasSubstr("secret-bytes")));
}

TEST_F(UploadCallsTest, AWholeUploadInChunksPlacesTheFile) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // The two sizes lie on either side of the boundary. Contents of exactly one chunk must not be
  // followed by an empty second chunk, and one byte more must give a second chunk of size 1.
  for (const Case& c : {Case{kUploadChunkSize, 1}, Case{kUploadChunkSize + 1, 2}}) {
    SCOPED_TRACE(c.size);
    fake_.clear_requests();
    std::string contents(c.size, 'q');
    // Makes the last byte differ from the rest. In the larger case the second chunk is just this
    // z, so chunks joined in the wrong order would not equal the contents.
    contents.back() = 'z';
    // Each size gets its own name, so the search at the end cannot find the file of the other
    // case.
    const std::string name = "file-" + std::to_string(c.size);
    const std::string session = open(contents, name);
    send_chunks(session, contents);
    const auto requests = fake_.requests();
    // One request opened the session and the rest are chunks.
    ASSERT_EQ(requests.size(), 1 + c.chunks);
    EXPECT_EQ(requests.back().part("order")->data, std::to_string(c.chunks));
    EXPECT_EQ(requests.back().part("size")->data,
              std::to_string(c.size - (c.chunks - 1) * kUploadChunkSize));

    auto status = upload_status(client_, kToken, session);
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_EQ(status->session.size, c.size);  // sent as text by the fake
    EXPECT_EQ(status->session.filename, name);
    EXPECT_EQ(status->session.chunks.size(), c.chunks);
    // Chunks are keyed by their order number as text, with the number of bytes received as the
    // value.
    EXPECT_EQ(status->session.chunks.at("1"), kUploadChunkSize);
    ASSERT_TRUE(status->session.target);
    // get_if gives null if the target is of the other kind, hence the assertion before it is used.
    const auto* target = std::get_if<UploadTargetCreate>(&*status->session.target);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->instance_id, "ws-1");
    EXPECT_EQ(target->folder_id, "root");

    // Completion sends no body and therefore no content type; the session in the path says it all.
    fake_.clear_requests();
    ASSERT_TRUE(upload_complete(client_, kToken, session));
    const auto done = fake_.requests().at(0);
    EXPECT_EQ(done.method, "POST");
    EXPECT_EQ(done.raw_path, "/v1.0/upload/" + session + "/complete/");
    EXPECT_EQ(done.body, "");
    EXPECT_EQ(done.header("content-type"), std::nullopt);
    EXPECT_EQ(done.header("accept"), "application/json");
    bool placed = false;
    // Name and contents must match on the same node, which shows that the chunks were joined into
    // the original bytes.
    for (const auto& n : nodes()) placed = placed || (n.name == name && n.contents == contents);
    EXPECT_TRUE(placed);
  }
}

TEST_F(UploadCallsTest, ErrorAnswersAreWarnedAndCarryTheServiceError) {
  const std::string session = open("abc");
  // The fake refuses a chunk whose hash does not match, and a finished session with 10507.
  Status wrong =
      upload_chunk(client_, kToken, session, 3, std::string(64, '0'), "sha256", 1, "abc");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(find_kestro_api_error(wrong.error())->http_status, 400);
  // The refused chunk did not spoil the session: order 1 is sent again, now with its true hash,
  // and the upload completes.
  send_chunks(session, "abc");
  ASSERT_TRUE(upload_complete(client_, kToken, session));
  // The refused chunk above left warnings of its own, and the exact list below must hold only
  // those of the late chunk.
  log_.clear();

  Status late = upload_chunk(client_, kToken, session, 3, testing::fake_sha256_hex("abc"), "sha256",
                             2, "abc");
  ASSERT_FALSE(late);
  auto found = find_kestro_api_error(late.error());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->api_error.code, kCodeUploadSessionInvalid);
  EXPECT_EQ(found->http_status, 404);
  std::vector<std::string> warnings;
  for (const auto& e : log_.events()) {
    if (e.level == Level::Warn) warnings.push_back(e.message);
  }
  EXPECT_THAT(warnings,
              ::testing::ElementsAre("API call returned error", "Failed to upload chunk"));
  auto warn = log_.find(Level::Warn, kUploadTarget, "Failed to upload chunk");
  EXPECT_EQ(LogCapture::field(*warn, "error_code"), "10507");

  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string_view target;
    const char* warning;
  };
  // The first two calls fail because the session is already finished. Opening needs no session, so
  // that case fails through a token the fake does not know. The log is not cleared between cases,
  // but each one looks for a different warning text.
  const Case cases[] = {
      {"complete", [&] { return upload_complete(client_, kToken, session); }, kUploadTarget,
       "Failed to complete upload"},
      {"status",
       [&] { return upload_status(client_, kToken, session).map([](UploadStatusResponse) {}); },
       kUploadStatusTarget, "Failed to get upload status"},
      {"open",
       [&] {
         return create_upload_update(client_, "stale", 1, "x", "h", "sha256", "ws-1", "f")
             .map([](CreateUploadResponse) {});
       },
       kUploadCreateTarget, "Failed to create upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.call();
    ASSERT_FALSE(status);
    EXPECT_TRUE(find_kestro_api_error(status.error()));
    EXPECT_TRUE(log_.contains(Level::Warn, c.target, c.warning)) << log_.dump();
  }
}

TEST_F(UploadCallsTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  // Chunk numbers start at 1, so 0 is refused, as are an empty session id and a dot segment.
  EXPECT_FALSE(upload_chunk(client_, kToken, "s", 1, "h", "sha256", 0, "x"));
  EXPECT_FALSE(upload_chunk(client_, kToken, "", 1, "h", "sha256", 1, "x"));
  EXPECT_FALSE(upload_complete(client_, kToken, ""));
  EXPECT_FALSE(upload_status(client_, kToken, ".."));
  EXPECT_EQ(fake_.request_count(), 0u);
  // A slash inside an id is not refused but escaped, so the request does go out. It is the first
  // one recorded, since the calls above sent none.
  answer("GET", "/v1.0/upload/a%2Fb/details/",
         R"({"result":false,"error":{"code":10507,"text":"x"}})", 404);
  EXPECT_FALSE(upload_status(client_, kToken, "a/b"));
  EXPECT_EQ(fake_.requests().at(0).raw_path, "/v1.0/upload/a%2Fb/details/");
}

TEST_F(UploadCallsTest, SessionRecordsAreReadByTheirTypeRules) {
  // The members common to all cases. Each case adds size and chunks, and where it matters org and
  // target; the comma between the two halves is put in when the answer is built.
  const std::string base =
      R"("status":"open","id":"u1","updated":"u","created":"c","hash":"h","hash_algo":"sha256",)"
      R"("filename":"f.bin")";
  struct Case {
    const char* name;
    std::string members;
    const char* error;  // nullptr: reads
  };
  // The rules differ by member. A size may be a number or text but not null, while chunk values
  // must be non-negative numbers. Chunk keys may be any text, such as "x". A target may be absent,
  // null, an object with action in any position, or an array that begins with the action. Extra
  // members in a target are ignored, but those its action requires must be present.
  const Case cases[] = {
      {"size as text, no org, null target", R"("size":"1048576","target":null,"chunks":{})",
       nullptr},
      {"size null", R"("size":null,"chunks":{})", "expected number or string, got: null"},
      {"org as text", R"("size":1,"org":"77","chunks":{})", nullptr},
      {"chunk value as text", R"("size":1,"chunks":{"1":"4194304"})",
       R"(invalid type: string "4194304", expected u64)"},
      {"negative chunk value", R"("size":1,"chunks":{"1":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"no chunks", R"("size":1)", "missing field `chunks`"},
      {"update target with an extra member",
       R"("size":1,"chunks":{"2":5,"x":1},"target":{"action":"update","instance_id":"w",)"
       R"("file_id":"f","folder_id":"ignored"})",
       nullptr},
      {"create target",
       R"("size":1,"chunks":{},"target":{"folder_id":"d","action":"create",)"
       R"("instance_id":"w","relative_path":null})",
       nullptr},
      {"array target", R"("size":1,"chunks":{},"target":["create","w","d","a/b","r1"])", nullptr},
      {"unknown action", R"("size":1,"chunks":{},"target":{"action":"move","instance_id":"w"})",
       "unknown variant `move`, expected `create` or `update`"},
      {"action not text", R"("size":1,"chunks":{},"target":{"action":1})",
       "invalid type: integer `1`, expected variant identifier"},
      {"no action", R"("size":1,"chunks":{},"target":{"instance_id":"w"})",
       "missing field `action`"},
      {"target missing its member",
       R"("size":1,"chunks":{},"target":{"action":"update",)"
       R"("instance_id":"w"})",
       "missing field `file_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", "/v1.0/upload/u1/details/",
           R"({"result":true,"session":{)" + base + "," + c.members + "}}");
    auto status = upload_status(client_, kToken, "u1");
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << status.error().chain();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST_F(UploadCallsTest, SessionValuesAsRead) {
  // Valid but awkward values: the size is the largest 64-bit number, sent as text, org is text
  // too, and the update target carries a folder_id that does not belong to it.
  answer("GET", "/v1.0/upload/u1/details/",
         R"({"result":true,"session":{"status":"open","id":"u1","updated":"u","created":"c",)"
         R"("size":"18446744073709551615","hash":"h","hash_algo":"sha256","filename":"f.bin",)"
         R"("org":"77","chunks":{"2":5,"10":4194304},"target":{"action":"update",)"
         R"("instance_id":"w","file_id":"f","folder_id":"ignored"}}})");
  auto status = upload_status(client_, kToken, "u1");
  ASSERT_TRUE(status) << status.error().chain();
  const UploadSession& s = status->session;
  // A detour through a double would fail here, because a double has 53 bits of precision and would
  // round this value up to 2 to the 64th.
  EXPECT_EQ(s.size, 18446744073709551615u);
  EXPECT_EQ(s.org, 77u);
  EXPECT_EQ(s.chunks.size(), 2u);
  EXPECT_EQ(s.chunks.at("10"), 4194304u);
  ASSERT_TRUE(s.target);
  // std::get throws if the target was read as a create, which fails the test. Equality with just
  // "w" and "f" shows that both members landed in their places.
  EXPECT_EQ(std::get<UploadTargetUpdate>(*s.target), (UploadTargetUpdate{"w", "f"}));
}

}  // namespace
}  // namespace kestro::api
