// What the three container lists (organisations, workspaces, shares) have in common: a record
// may come as the array of its values, an error answer becomes a plain text without the
// service's code, other failures come back unchanged, and a cancelled call sends nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "full_records.h"
#include "kestro/api/api_test_support.h"
#include "kestro/api/error.h"
#include "kestro/api/org/org.h"
#include "kestro/api/response.h"
#include "kestro/api/share/share.h"
#include "kestro/api/workspace/workspace.h"
#include "record_edits.h"

namespace kestro::api {
namespace {

using log::Level;
using ::testing::HasSubstr;

// Runs the same tests over the organisation, workspace and share lists. Each row of kLists
// supplies the routes, a full record, the expected names and log messages, and a lambda that makes
// the call. The lambdas go through read_of, which reduces the three record types to one small
// Read, so the test bodies need not name a record type. The fixture installs the row's routes and
// token first; a test then scripts answers for the row's path and calls, or lets the fake answer
// by itself.
constexpr std::string_view kListsToken = "at-lists";

// What a list call gave, in a form all three lists share.
struct Read {
  std::size_t count = 0;
  // True only when there are exactly two records and they compare equal; with any other count it
  // stays false.
  bool first_two_equal = false;
};

// Record needs an equality operator. The size is checked before the two elements are touched, and
// an error is passed on as it came, so its message and causes can still be examined.
template <class Record>
Result<Read> read_of(Result<std::vector<Record>> records) {
  if (!records) return tl::make_unexpected(records.error());
  return Read{records->size(), records->size() == 2 && (*records)[0] == (*records)[1]};
}

struct ListCase {
  // Also used as the suffix of the test's name, so it must be unique and made of letters, digits
  // or underscores.
  std::string name;
  std::string path;      // of the request
  std::string list_key;  // the answer's member that holds the list
  void (*install_routes)(testing::FakeKestro&);
  std::function<json::Value()> full_record;  // in its object form
  // How many members the object form of full_record has. The same number appears in the reader's
  // length error, together with struct_name.
  std::size_t members;
  std::string struct_name;
  std::string_view target;
  std::string failed_message;     // WARN of an error answer
  std::string retrieved_message;  // DEBUG of a read list
  std::function<Result<Read>(const ApiClient&, std::string_view, runtime::CancellationToken)> call;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ListCase. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

const ListCase kLists[] = {
    {"orgs", "/v1.0/orgs/list", "orgs", &testing::install_org_routes,
     [] { return testing::org_value(full_org()); }, 30, "Organization", kOrgTarget,
     "Failed to get organizations", "Organizations retrieved",
     [](const ApiClient& client, std::string_view token, runtime::CancellationToken cancel) {
       return read_of(get_orgs_list(client, token, cancel));
     }},
    {"workspaces", "/v1.0/workspaces/all", "workspaces", &testing::install_workspace_routes,
     [] { return testing::workspace_value(full_workspace()); }, 20, "WorkspaceDetails",
     kWorkspaceTarget, "Failed to get workspaces", "Workspaces retrieved",
     [](const ApiClient& client, std::string_view token, runtime::CancellationToken cancel) {
       return read_of(all_workspaces(client, token, cancel));
     }},
    {"shares", "/v1.0/user/me/list/shares/", "shares", &testing::install_share_routes,
     [] { return testing::share_value(full_share()); }, 53, "ShareDetails", kShareTarget,
     "Failed to get shares", "Shares retrieved",
     [](const ApiClient& client, std::string_view token, runtime::CancellationToken cancel) {
       // This call returns a larger answer with the list inside it, so the error is handled first
       // and only the vector is handed to read_of.
       auto shares = user_shares(client, token, cancel);
       if (!shares) return Result<Read>(tl::make_unexpected(shares.error()));
       return read_of(Result<std::vector<ShareDetails>>(std::move(shares->shares)));
     }},
};

// ApiTest already is a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ListAnswersTest : public ApiTest, public ::testing::WithParamInterface<ListCase> {
 protected:
  void SetUp() override {
    GetParam().install_routes(fake_);
    fake_.account().update(
        [](testing::AccountData& d) { d.access_token = std::string(kListsToken); });
  }

  // The token can be replaced so that the fake itself refuses the call, as the first error case
  // below needs.
  Result<Read> call(std::string_view token = kListsToken) {
    return GetParam().call(client_, token, runtime::CancellationToken());
  }
  // Scripts one list answer holding `records` and reads it.
  template <class... Records>
  Result<Read> list_of(const Records&... records) {
    answer("GET", GetParam().path, list_answer(GetParam().list_key, records...));
    return call();
  }
};

TEST_P(ListAnswersTest, ARecordMayComeAsTheArrayOfItsValues) {
  const ListCase& list = GetParam();
  const json::Value object = list.full_record();
  json::Value values = json::Value::array();
  // The array form carries no keys, so the position alone decides which member a value belongs to.
  // The values are taken in the order of the object's members; if the reader expected another
  // order, the two records would differ or fail to read.
  for (const json::Member& m : object.as_object()) values.push(m.value);
  ASSERT_EQ(values.as_array().size(), list.members);
  auto both = list_of(object, values);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->count, 2u);
  EXPECT_TRUE(both->first_two_equal);

  // Too few or too many values fail the whole list.
  for (const std::size_t length : {std::size_t{3}, list.members - 1, list.members + 1}) {
    SCOPED_TRACE(length);
    json::Value wrong = json::Value::array();
    for (std::size_t i = 0; i < length; ++i) {
      // The longer array has one place past the real values, which a default value fills; indexing
      // there would run off the end.
      wrong.push(i < list.members ? values.as_array()[i] : json::Value());
    }
    // A good record stands in front of the wrong one, which shows that the list is refused as a
    // whole and not shortened.
    auto refused = list_of(object, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid length " + std::to_string(length) +
                                             ", expected struct " + list.struct_name + " with " +
                                             std::to_string(list.members) + " elements");
  }
}

TEST_P(ListAnswersTest, AnErrorAnswerBecomesAPlainTextWithoutTheServiceCode) {
  const ListCase& list = GetParam();
  struct Case {
    std::string name;
    std::string token;
    std::string script;  // an error answer scripted for the call; empty: the fake's own
    std::string message;
    std::string code;
    std::string text;
  };
  const Case cases[] = {
      {"token not valid", "not-the-token", "",
       R"(API error: ApiError { code: 10008, text: "The access token is not valid", )"
       R"(documentation_url: None, resource: None })",
       "10008", "The access token is not valid"},
      {"subscription required", std::string(kListsToken),
       R"({"result":false,"error":{"code":1688,"text":"Subscription required",)"
       R"("documentation_url":"https://docs.test/1688","resource":null}})",
       R"(API error: ApiError { code: 1688, text: "Subscription required", )"
       R"(documentation_url: Some("https://docs.test/1688"), resource: None })",
       "1688", "Subscription required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events left from the first case would otherwise be found by the checks of the second, above
    // all the authentication warning that must then be absent.
    log_.clear();
    // The first case has no script: its wrong token makes the fake refuse the call. The second
    // sends a good token and gets a scripted error with status 402.
    if (!c.script.empty()) answer("GET", list.path, c.script, 402);
    auto read = call(c.token);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
    // A plain text that keeps the record as its cause.
    const std::optional<KestroApiError> kept = find_kestro_api_error(read.error());
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::to_string(kept->api_error.code), c.code);
    // Comparing with the condition tests both directions: the warning must be there for code 10008
    // and must not be there for 1688.
    EXPECT_EQ(log_.contains(Level::Warn, kResponseTarget,
                            "Authentication failure detected in API response"),
              c.code == "10008");
    auto warn = log_.find(Level::Warn, list.target, list.failed_message);
    ASSERT_TRUE(warn) << log_.dump();
    EXPECT_EQ(testing::LogCapture::field(*warn, "error_code"), c.code);
    EXPECT_EQ(testing::LogCapture::field(*warn, "error_text"), c.text);
  }
}

TEST_P(ListAnswersTest, OtherFailuresComeBackUnchangedAndUnlogged) {
  const ListCase& list = GetParam();
  // The path in the table starts with a slash and url is given it without one.
  const std::string url = fake_.url(list.path.substr(1));
  // The three answers are used up in the order they are scripted, so the calls below must keep
  // this order: 500, 404, then a body that is not JSON. The first two bodies hold no error record,
  // and the message is built from the status and URL instead.
  answer("GET", list.path, "{}", 500);
  answer("GET", list.path, "[]", 404);
  answer("GET", list.path, "not json");
  auto server_error = call();
  ASSERT_FALSE(server_error);
  EXPECT_EQ(server_error.error().message(),
            "API request failed with status 500 Internal Server Error (url=" + url + ")");
  auto not_found = call();
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(),
            "API request failed with status 404 Not Found (url=" + url + ")");
  auto syntax = call();
  ASSERT_FALSE(syntax);
  // Only the start of the message is fixed here; the rest depends on the parser's own detail.
  EXPECT_THAT(syntax.error().message(), HasSubstr("Failed to parse response as JSON"));
  EXPECT_FALSE(log_.contains(Level::Warn, list.target, list.failed_message));
  EXPECT_FALSE(log_.contains(Level::Debug, list.target, list.retrieved_message));
}

TEST_P(ListAnswersTest, ACancelledCallSendsNothing) {
  runtime::CancellationToken cancel;
  cancel.cancel();
  auto read = GetParam().call(client_, kListsToken, cancel);
  // A cancelled call ends in an error and not in an empty list, which a caller could mistake for
  // having no records.
  ASSERT_FALSE(read);
  EXPECT_EQ(fake_.request_count(), 0u);
}

// The generator gives test names ending in /orgs, /workspaces and /shares instead of bare indexes.
INSTANTIATE_TEST_SUITE_P(Lists, ListAnswersTest, ::testing::ValuesIn(kLists),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kestro::api
