// The node operations against the fake service: each call's exact request and its effect on
// the tree, the answer records, and how error answers and other failures come back.
#include "kestro/api/storage/node_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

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

// Runs the create, rename, move, transfer and delete calls through the client and checks them from
// three sides: the request the fake recorded, the node tree it holds afterwards, and what was
// logged. The fixture seeds a small tree in a workspace and a share, and node() looks into it
// after a call. Where a test needs an answer the fake's own routes would not give, it sets a
// canned one with answer(), and the tree then stays as it was. Recorded requests and log events
// pile up within a test, so tests clear them before relying on a count, a position or a fresh
// warning.
constexpr std::string_view kToken = "at-nodes";

// The client, the fake, the log capture and answer() come from ApiTest; this class adds only the
// seeded tree and the means to read it.
class NodeOperationsTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_storage_routes(fake_);
    // Calls must present this same token. The "rejected token" case below passes another one and
    // gets 401 with code 10008.
    fake_.account().update([](testing::AccountData& d) { d.access_token = std::string(kToken); });
    // The resulting tree is docs holding a.txt, plus the note memo, in ws-1, and the folder inbox
    // beside the file b.txt in sh-1. An empty parent marks a node that lies in no folder. Tests
    // depend on these ids, kinds and positions.
    add("ws-1", "docs", "", "docs", "folder");
    add("ws-1", "a.txt", "docs", "a.txt", "file");
    add("ws-1", "memo", "", "memo", "note");
    add("sh-1", "inbox", "", "inbox", "folder");
    add("sh-1", "b.txt", "", "b.txt", "file");
  }

  // Writes straight into the account's data, so seeding makes no request. The type text becomes
  // two flags: "folder" sets one, "note" the other, and other text, such as "file", leaves both
  // false.
  void add(std::string container, std::string id, std::string parent, std::string name,
           std::string type) {
    testing::FakeNode node;
    node.id = std::move(id);
    node.container_id = std::move(container);
    node.parent_id = std::move(parent);
    node.name = std::move(name);
    node.is_folder = type == "folder";
    node.is_note = type == "note";
    testing::add_fake_node(fake_.account(), node);
  }

  // Returns a copy, so the result stays valid after the read ends but does not follow later
  // changes. The search goes by id alone across all containers, so seeded ids have to be unique. A
  // missing id gives an empty optional; tests that use -> on the result need the node to exist.
  std::optional<testing::FakeNode> node(std::string_view id) const {
    return fake_.account().read([&](const testing::AccountData& d) {
      for (const auto& n : d.nodes) {
        if (n.id == id) return std::optional<testing::FakeNode>(n);
      }
      // Spelled with the same type as the return above, since a lambda without a declared return
      // type needs its returns to agree.
      return std::optional<testing::FakeNode>();
    });
  }
};

// One call with everything its request must show. The body is compared as encoded text, so both
// the field order and the escaping are fixed by it.
struct RequestCase {
  const char* name;
  // Calls that answer with a record are mapped to a plain Status by dropping the record, which
  // lets all the operations share one table.
  std::function<Status(const ApiClient&)> call;
  const char* method;
  const char* path;
  const char* body;
  const char* span;
  const char* target;
};

TEST_F(NodeOperationsTest, EachCallSendsItsRequestAndChangesTheTree) {
  // The cases run in order on one tree, and later ones build on earlier ones. The rename of a.txt
  // and the note rename must precede the transfer of docs and the delete of memo, because those
  // take the nodes out of ws-1.
  const RequestCase cases[] = {
      {"create in workspace",
       [](const ApiClient& c) {
         // The ampersand in the name must arrive as %26; sent bare it would end the name field and
         // start another. Spaces become plus signs.
         return create_folder(c, kToken, ContainerType::Workspace, "ws-1", "docs",
                              "My Notes & More")
             .map([](CreateFolderResponse) {});
       },
       "POST", "/v1.0/workspace/ws-1/storage/docs/createfolder", "name=My+Notes+%26+More",
       "create_folder", "kestro_desktop_lib::kestro::api::workspace::mkdir"},
      {"create in share",
       [](const ApiClient& c) {
         return create_folder(c, kToken, ContainerType::Share, "sh-1", "root", "new")
             .map([](CreateFolderResponse) {});
       },
       "POST", "/v1.0/share/sh-1/storage/root/createfolder", "name=new", "create_folder",
       "kestro_desktop_lib::kestro::api::share::mkdir"},
      {"rename",
       [](const ApiClient& c) {
         // The é is two bytes in UTF-8, C3 A9, and each byte is escaped on its own, giving %C3%A9.
         return storage_update(c, kToken, ContainerType::Workspace, "ws-1", "a.txt", "b é.txt");
       },
       "POST", "/v1.0/workspace/ws-1/storage/a.txt/update", "name=b+%C3%A9.txt", "storage_update",
       "kestro_desktop_lib::kestro::api::workspace::rename"},
      {"rename note",
       [](const ApiClient& c) { return note_update(c, kToken, "ws-1", "memo", "minutes"); }, "POST",
       "/v1.0/workspace/ws-1/storage/memo/updatenote", "name=minutes", "note_update",
       "kestro_desktop_lib::kestro::api::workspace::rename"},
      {"move",
       [](const ApiClient& c) {
         // A move in a share logs under the same target as a rename there, so only the span name
         // tells the two apart.
         return storage_move(c, kToken, ContainerType::Share, "sh-1", "b.txt", "inbox");
       },
       "POST", "/v1.0/share/sh-1/storage/b.txt/move", "parent=inbox", "storage_move",
       "kestro_desktop_lib::kestro::api::share::rename"},
      {"transfer",
       [](const ApiClient& c) {
         // The source container and node go into the path, while the destination container and
         // folder go into the body as instance and parent.
         return storage_transfer(c, kToken, ContainerType::Workspace, "ws-1", "docs", "sh-1",
                                 "inbox")
             .map([](TransferResponseData) {});
       },
       "POST", "/v1.0/workspace/ws-1/storage/docs/transfer", "instance=sh-1&parent=inbox&mode=move",
       "storage_transfer", "kestro_desktop_lib::kestro::api::workspace::transfer"},
      {"delete",
       [](const ApiClient& c) {
         return storage_delete(c, kToken, ContainerType::Workspace, "ws-1", "memo");
       },
       "DELETE", "/v1.0/workspace/ws-1/storage/memo/delete", "", "storage_delete",
       "kestro_desktop_lib::kestro::api::workspace::remove"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves this case's request as the only one recorded, so the count of one and index 0 below
    // refer to it.
    fake_.clear_requests();
    Status status = c.call(client_);
    // A failed assertion ends the whole test, which suits the table: later cases would otherwise
    // run on a tree that lacks this change.
    ASSERT_TRUE(status) << status.error().chain();
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto seen = fake_.requests()[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.raw_path, c.path);
    EXPECT_EQ(seen.raw_query, "");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("accept"), "application/json");
    EXPECT_EQ(seen.header("authorization"), "Bearer at-nodes");
    // The view makes this a comparison of text; two const char pointers would be compared by
    // address. DELETE carries no body, so it must not announce a content type either.
    if (std::string_view(c.method) == "POST") {
      EXPECT_EQ(seen.header("content-type"), "application/x-www-form-urlencoded");
    } else {
      EXPECT_EQ(seen.header("content-type"), std::nullopt);
    }
    // The log is not cleared between cases. That does no harm here because each case has its own
    // pair of span name and target, so a span left by an earlier case cannot match. Both must be
    // found on the same span.
    bool spanned = false;
    for (const auto& e : log_.events()) {
      for (const auto& s : e.spans) spanned = spanned || (s.name == c.span && s.target == c.target);
    }
    EXPECT_TRUE(spanned) << log_.dump();
  }
  // The tree after all the cases. Lookup is by id, which a rename leaves alone, so a.txt is still
  // found under its old id.
  EXPECT_EQ(node("a.txt")->name, "b é.txt");
  EXPECT_EQ(node("b.txt")->parent_id, "inbox");
  EXPECT_EQ(node("docs")->container_id, "sh-1");
  EXPECT_EQ(node("docs")->parent_id, "inbox");
  EXPECT_EQ(node("a.txt")->container_id, "sh-1");  // moved with its folder
  EXPECT_FALSE(node("memo"));
}

TEST_F(NodeOperationsTest, CreateAndTransferReturnTheServicesRecords) {
  // The fake picks the new node's id, so the test takes it from the answer and uses it below as
  // the transfer's destination.
  auto created = create_folder(client_, kToken, ContainerType::Workspace, "ws-1", "root", "new");
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ(created->node.name, "new");
  EXPECT_EQ(created->node.parent, "root");
  EXPECT_EQ(node(created->node.id)->name, "new");

  auto moved = storage_transfer(client_, kToken, ContainerType::Share, "sh-1", "b.txt", "ws-1",
                                created->node.id);
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_EQ(moved->node.id, "b.txt");
  EXPECT_EQ(moved->node.type, "file");
  EXPECT_EQ(moved->node.parent, created->node.id);
}

TEST_F(NodeOperationsTest, AnswerRecordsAreReadStrictly) {
  constexpr std::string_view kPath = "/v1.0/workspace/ws-1/storage/root/createfolder";
  // Seven of the record's nine members. The object cases append version and locked in varying
  // forms, each starting with a comma because this text ends without one.
  const std::string members =
      R"("id":"d","name":"n","parent":"root","created":"c","modified":"m","restricted":false,)"
      R"("dmca":false)";
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // A null error means the record must read. Unknown members are ignored, and an array of exactly
  // nine values is accepted as well as an object; a tenth value, a missing member or a flag sent
  // as text is refused.
  const Case cases[] = {
      {"extra member",
       R"({"result":true,"node":{)" + members +
           R"(,"version":"1","locked":false,"lock_info":{"a":1}}})",
       nullptr},
      {"array form", R"({"result":true,"node":["d","n","root","1","c","m",false,false,true]})",
       nullptr},
      {"no version", R"({"result":true,"node":{)" + members + R"(,"locked":false}})",
       "missing field `version`"},
      {"flag as text",
       R"({"result":true,"node":{)" + members + R"(,"version":"1","locked":"false"}})",
       R"(invalid type: string "false", expected a boolean)"},
      {"long array", R"({"result":true,"node":["d","n","root","1","c","m",false,false,true,1]})",
       "invalid length 10, expected struct CreatedFolder with 9 elements"},
      {"no node", R"({"result":true})", "missing field `node`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("POST", std::string(kPath), c.body);
    auto created = create_folder(client_, kToken, ContainerType::Workspace, "ws-1", "root", "n");
    if (c.error == nullptr) {
      EXPECT_TRUE(created) << created.error().chain();
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message(), c.error);
      // The service reported success and only the reading failed, so the error must not look like
      // one the service sent.
      EXPECT_FALSE(find_kestro_api_error(created.error()));
    }
  }
  answer("POST", "/v1.0/share/sh-1/storage/b.txt/transfer",
         R"({"result":true,"node":{"id":"x","type":"file","name":"b.txt"}})");
  auto moved =
      storage_transfer(client_, kToken, ContainerType::Share, "sh-1", "b.txt", "ws-1", "root");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "missing field `parent`");
}

TEST_F(NodeOperationsTest, AnErrorAnswerIsWarnedAndCarriesTheServiceError) {
  answer("POST", "/v1.0/share/sh-1/storage/b.txt/move",
         R"({"result":false,"error":{"code":1696,"text":"Credit limit exceeded"}})", 402);
  Status status = storage_move(client_, kToken, ContainerType::Share, "sh-1", "b.txt", "inbox");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "API error 1696: Credit limit exceeded");
  auto found = find_kestro_api_error(status.error());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->api_error.code, 1696);
  EXPECT_EQ(found->http_status, 402);
  // Two warnings are expected for one failure, in this order: the general one for the error
  // answer, then the one naming the operation.
  std::vector<std::string> warnings;
  for (const auto& e : log_.events()) {
    if (e.level == Level::Warn) warnings.push_back(e.message);
  }
  EXPECT_THAT(warnings,
              ::testing::ElementsAre("API call returned error", "Failed to move share node"));
  auto warn = log_.find(Level::Warn, "kestro_desktop_lib::kestro::api::share::rename",
                        "Failed to move share node");
  ASSERT_TRUE(warn);
  EXPECT_EQ(LogCapture::field(*warn, "error_code"), "1696");
  EXPECT_EQ(LogCapture::field(*warn, "error_text"), "Credit limit exceeded");
  // The canned answer took the place of the fake's move route, so the node has not moved.
  EXPECT_EQ(node("b.txt")->parent_id, "");
}

TEST_F(NodeOperationsTest, TheFakesOwnRefusalsArriveAsServiceErrors) {
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::int64_t code;
    int status;
    const char* target;
    const char* warning;
  };
  // Here the fake's own routes refuse. b.txt cannot take the name of inbox, which lies beside it;
  // a.txt is a file, so the note call does not find it; and a transfer fails with 1650 even though
  // its source exists, because the destination folder does not.
  const Case cases[] = {
      {"name taken",
       [&] {
         return storage_update(client_, kToken, ContainerType::Share, "sh-1", "b.txt", "inbox");
       },
       1658, 409, "kestro_desktop_lib::kestro::api::share::rename", "Failed to modify share node"},
      {"unknown node",
       [&] { return storage_delete(client_, kToken, ContainerType::Workspace, "ws-1", "gone"); },
       1650, 404, "kestro_desktop_lib::kestro::api::workspace::remove",
       "Failed to remove workspace node"},
      {"not a note", [&] { return note_update(client_, kToken, "ws-1", "a.txt", "x"); }, 1650, 404,
       "kestro_desktop_lib::kestro::api::workspace::rename", "Failed to rename workspace note"},
      {"rejected token",
       [&] {
         return create_folder(client_, "old", ContainerType::Share, "sh-1", "root", "x")
             .map([](CreateFolderResponse) {});
       },
       10008, 401, "kestro_desktop_lib::kestro::api::share::mkdir",
       "Failed to create share folder"},
      {"transfer to a missing folder",
       [&] {
         return storage_transfer(client_, kToken, ContainerType::Share, "sh-1", "b.txt", "ws-1",
                                 "nowhere")
             .map([](TransferResponseData) {});
       },
       1650, 404, "kestro_desktop_lib::kestro::api::share::transfer",
       "Failed to transfer share node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a warning from an earlier case could satisfy the check at the end of the loop.
    log_.clear();
    Status status = c.call();
    ASSERT_FALSE(status);
    auto found = find_kestro_api_error(status.error());
    ASSERT_TRUE(found) << status.error().chain();
    EXPECT_EQ(found->api_error.code, c.code);
    EXPECT_EQ(found->http_status, c.status);
    EXPECT_TRUE(log_.contains(Level::Warn, c.target, c.warning)) << log_.dump();
  }
}

TEST_F(NodeOperationsTest, TheShareDeleteWarningNamesWhatWasDeleted) {
  Status status = storage_delete(client_, kToken, ContainerType::Share, "sh-1", "nope");
  ASSERT_FALSE(status);
  auto warn = log_.find(Level::Warn, "kestro_desktop_lib::kestro::api::share::remove",
                        "Failed to delete share node");
  ASSERT_TRUE(warn) << log_.dump();
  std::vector<std::string> names;
  for (const auto& f : warn->fields) names.push_back(f.name);
  // Pins the names and the order of the fields, with the ids of the share and the node between the
  // endpoint and the error.
  EXPECT_THAT(
      names, ::testing::ElementsAre("endpoint", "share_id", "file_id", "error_code", "error_text"));
  EXPECT_EQ(LogCapture::field(*warn, "endpoint"), "v1.0/share/sh-1/storage/nope/delete");
  EXPECT_EQ(LogCapture::field(*warn, "error_code"), "1650");
}

TEST_F(NodeOperationsTest, OnlyAResultTrueEnvelopeIsASuccess) {
  constexpr std::string_view kPath = "/v1.0/workspace/ws-1/storage/a.txt/delete";
  answer("DELETE", std::string(kPath), R"({"result":true,"extra":[1]})");
  EXPECT_TRUE(storage_delete(client_, kToken, ContainerType::Workspace, "ws-1", "a.txt"));
  // Status 200 with an empty body is still a failure: success needs a JSON envelope whose result
  // is true.
  answer("DELETE", std::string(kPath), "");
  Status empty = storage_delete(client_, kToken, ContainerType::Workspace, "ws-1", "a.txt");
  ASSERT_FALSE(empty);
  // substr(1) drops the leading slash from the path before it is joined to the fake's address.
  EXPECT_EQ(empty.error().message(), "Failed to parse response as JSON (url=" +
                                         fake_.url(kPath.substr(1)) + ", status=200 OK)");
  // The operation's own warning belongs to error answers from the service, so an unreadable body
  // must not produce it.
  EXPECT_FALSE(log_.contains(Level::Warn, "kestro_desktop_lib::kestro::api::workspace::remove",
                             "Failed to remove workspace node"));
  EXPECT_TRUE(node("a.txt"));
}

TEST_F(NodeOperationsTest, IdentifiersAreOnePathSegmentEach) {
  add("ws 1", "a/b", "", "odd", "file");
  // In the path a space becomes %20, not the plus sign used in form bodies, and the slash becomes
  // %2F so that the id stays one segment. The rename taking effect shows that the fake decodes
  // both back to the seeded ids.
  ASSERT_TRUE(storage_update(client_, kToken, ContainerType::Workspace, "ws 1", "a/b", "even"));
  EXPECT_EQ(fake_.requests().back().raw_path, "/v1.0/workspace/ws%201/storage/a%2Fb/update");
  EXPECT_EQ(node("a/b")->name, "even");

  // An empty id or a dot segment would change which path is addressed, so such ids are refused for
  // containers and nodes alike, before a request goes out.
  fake_.clear_requests();
  EXPECT_FALSE(storage_move(client_, kToken, ContainerType::Share, "sh-1", "", "inbox"));
  EXPECT_FALSE(storage_delete(client_, kToken, ContainerType::Share, ".", "b.txt"));
  EXPECT_FALSE(note_update(client_, kToken, "ws-1", "..", "x"));
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(NodeOperationsTest, ATransportFailureKeepsTheClientsErrorAsItsCause) {
  // Creating the client succeeds although nothing is expected to listen on this port; the refusal
  // appears only with the first call.
  auto closed = ApiClient::create("http://127.0.0.1:1/");
  ASSERT_TRUE(closed);
  Status status = storage_delete(*closed, kToken, ContainerType::Workspace, "ws-1", "a.txt");
  ASSERT_FALSE(status);
  EXPECT_FALSE(find_kestro_api_error(status.error()));
  // find returns a pointer that is null when the cause is absent, so it is asserted before the
  // next line reads through it.
  ASSERT_NE(status.error().find<TransportCause>(), nullptr);
  EXPECT_EQ(status.error().find<TransportCause>()->kind, TransportErrorKind::ConnectionRefused);
  EXPECT_THAT(status.error().chain(), ::testing::HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace kestro::api
