// User details, the installation calls and the heartbeat tick against the fake service.
#include "kestro/api/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_support.h"
#include "kestro/api/app_install.h"
#include "kestro/api/response.h"
#include "support/fake_kestro/routes/user_routes.h"

namespace kestro::api {
namespace {

using log::Level;
using ::testing::ElementsAre;
using ::testing::Pair;

// Runs the account calls through a client against the fake service and checks three sides of each:
// the request that went out, the outcome the caller gets, and what was logged. A test first seeds
// the fake account or queues scripted answers, then makes its calls, and last reads the recorded
// requests and the log. Queued answers are used up in order, ahead of the installed routes; a path
// with nothing queued gets the route's answer from the account. The tick tests build on this to
// see which of heartbeat and registration follow each other.
constexpr std::string_view kToken = "at-user";
constexpr std::string_view kVersion = "1.4.2";

class UserTest : public ApiTest {
 protected:
  void SetUp() override {
    testing::install_user_routes(fake_);
    // The user routes accept this token alone: the test that sends "wrong" gets a 401 with code
    // 10008.
    fake_.account().update([](testing::AccountData& d) { d.access_token = std::string(kToken); });
  }

  // Hands back a copy, so a result already taken does not change with later requests.
  std::vector<testing::FakeInstall> installs() const {
    return fake_.account().read([](const testing::AccountData& d) { return d.installs; });
  }

  // Paths in order of arrival. Compared with ElementsAre, they fix the order and the number of
  // requests at once, so one extra retry fails the test.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.raw_path);
    return out;
  }
};

TEST_F(UserTest, DetailsOfTheTokensOwner) {
  // Fills one optional field and leaves profile_pic unset, so both the present and the absent case
  // are read from one answer.
  fake_.account().update([](testing::AccountData& d) { d.user.owner_defined = "od"; });
  auto outcome = get_user_details(client_, kToken);
  ASSERT_TRUE(outcome.is_success()) << log_.dump();
  EXPECT_EQ(outcome.value().id, "user-1");
  EXPECT_EQ(outcome.value().email_address, "ada@example.com");
  EXPECT_EQ(outcome.value().profile_pic, std::nullopt);
  EXPECT_EQ(outcome.value().owner_defined, "od");
  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, "/v1.0/user/me/details");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-user");
  auto event = log_.find(Level::Debug, kUserTarget, "User details retrieved");
  ASSERT_TRUE(event);
  EXPECT_EQ(testing::LogCapture::field(*event, "user_id"), "user-1");
  EXPECT_EQ(testing::LogCapture::field(*event, "email"), "ada@example.com");
}

TEST_F(UserTest, AnErrorAnswerComesBackUnchanged) {
  auto outcome = get_user_details(client_, "wrong");
  // An error the service itself reports is an api_failure with code and status; an answer that
  // cannot be read is a plain failure, as the strict reading test below shows.
  ASSERT_TRUE(outcome.is_api_failure());
  EXPECT_EQ(outcome.api_failure().error.code, 10008);
  EXPECT_EQ(outcome.api_failure().http_status, 401);
  auto warn = log_.find(Level::Warn, kUserTarget, "Failed to get user details");
  ASSERT_TRUE(warn);
  EXPECT_EQ(testing::LogCapture::field(*warn, "error_code"), "10008");
}

TEST_F(UserTest, UserRecordsAreReadStrictly) {
  // A fragment without its closing brace: each answer appends its own last fields to it, so only
  // these differ between the two records.
  const std::string base =
      R"("id":"u","created":"c","email_address":"e","first_name":"f","last_name":"l",)"
      R"("sync_profile":true,"updated":"u2","valid_email":true,"valid_phone":false)";
  // Queued first, so the first call gets it: explicit nulls are read as unset optionals.
  answer("GET", "/v1.0/user/me/details",
         R"({"result":true,"user":{)" + base +
             R"(,"tos_agree":true,"profile_pic":null,"owner_defined":null}})");
  // Answers the second call. The boolean is sent as the text "true", which must be refused and not
  // converted.
  answer("GET", "/v1.0/user/me/details",
         R"({"result":true,"user":{)" + base + R"(,"tos_agree":"true"}})");
  auto nulls = get_user_details(client_, kToken);
  ASSERT_TRUE(nulls.is_success()) << log_.dump();
  EXPECT_EQ(nulls.value().profile_pic, std::nullopt);
  EXPECT_EQ(nulls.value().owner_defined, std::nullopt);
  auto text_bool = get_user_details(client_, kToken);
  ASSERT_TRUE(text_bool.is_failure());
  EXPECT_EQ(text_bool.failure().message(), R"(invalid type: string "true", expected a boolean)");
  EXPECT_TRUE(log_.contains(Level::Error, kResponseTarget,
                            "Failed to deserialize successful API response"));
}

TEST_F(UserTest, InstallAndHeartbeatFormsInTheirFixedOrder) {
  // The order matters: a heartbeat without an earlier registration is answered with 404 and code
  // 245439.
  ASSERT_TRUE(register_install(client_, kToken, kVersion));
  ASSERT_TRUE(send_heartbeat(client_, kToken, kVersion));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw_path, "/v1.0/user/apps/install");
  // The body is compared as one string, so the order of the form's fields counts. Only the
  // registration sends the platform.
  EXPECT_EQ(requests[0].body, "app_id=desktop1&app_version=1.4.2&platform=macos");
  EXPECT_EQ(requests[1].raw_path, "/v1.0/user/apps/heartbeat");
  EXPECT_EQ(requests[1].body, "app_id=desktop1&app_version=1.4.2");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("authorization"), "Bearer at-user");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  }
  ASSERT_EQ(installs().size(), 1u);
  // The registration itself counts as no heartbeat; the one here comes from send_heartbeat.
  EXPECT_EQ(installs()[0].heartbeats, 1);
}

TEST_F(UserTest, AnErrorAnswerToAHeartbeatCarriesTheServiceError) {
  // Nothing was registered in this test, so the service has no record to count the heartbeat on.
  Status status = send_heartbeat(client_, kToken, kVersion);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "API error 245439: No installation record for this app");
  // The Status carries a general error whose message joins code and text; this finds the service's
  // error in it again, with the HTTP status the message leaves out.
  auto found = find_kestro_api_error(status.error());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->http_status, 404);
  // The call logs under kAppInstallTarget. The tick logs the same text under kLoginTarget, so the
  // target tells the two apart.
  auto warn = log_.find(Level::Warn, kAppInstallTarget, "Failed to send app heartbeat");
  ASSERT_TRUE(warn);
  EXPECT_EQ(testing::LogCapture::field(*warn, "error_code"), "245439");
}

TEST_F(UserTest, ATickWithoutSignInSendsNothing) {
  // The token is asked for through a callable; an empty optional means nobody is signed in, and
  // the tick ends there without a request or a log line.
  heartbeat_tick(
      client_, [] { return std::optional<std::string>(); }, kVersion);
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(log_.events().empty()) << log_.dump();
}

TEST_F(UserTest, ATickRegistersOnceWhenTheInstallationIsUnknown) {
  // The account has no installation yet: the first heartbeat gets 245439, the tick registers, and
  // the second heartbeat succeeds.
  heartbeat_tick(
      client_, [] { return std::optional<std::string>(kToken); }, kVersion);
  EXPECT_THAT(paths(), ElementsAre("/v1.0/user/apps/heartbeat", "/v1.0/user/apps/install",
                                   "/v1.0/user/apps/heartbeat"));
  EXPECT_TRUE(log_.contains(Level::Info, kAppInstallTarget,
                            "No installation record found, re-registering before retry"));
  EXPECT_FALSE(log_.contains(Level::Warn, kLoginTarget, "Failed to send app heartbeat"));
  ASSERT_EQ(installs().size(), 1u);
  // Only the repeated heartbeat found a record, so the count is 1 although two were sent.
  EXPECT_EQ(installs()[0].heartbeats, 1);
}

TEST_F(UserTest, ATickDoesNotRegisterTwice) {
  const std::string lost = R"({"result":false,"error":{"code":245439,"text":"Lost"}})";
  // One answer for the first heartbeat and one for its repeat. The registration between them is
  // not scripted and succeeds, so a tick that kept trying would show a second install in the
  // paths.
  answer("POST", "/v1.0/user/apps/heartbeat", lost, 404);
  answer("POST", "/v1.0/user/apps/heartbeat", lost, 404);
  heartbeat_tick(
      client_, [] { return std::optional<std::string>(kToken); }, kVersion);
  EXPECT_THAT(paths(), ElementsAre("/v1.0/user/apps/heartbeat", "/v1.0/user/apps/install",
                                   "/v1.0/user/apps/heartbeat"));
  auto warn = log_.find(Level::Warn, kLoginTarget, "Failed to send app heartbeat");
  ASSERT_TRUE(warn) << log_.dump();
  EXPECT_EQ(testing::LogCapture::field(*warn, "error"), "API error 245439: Lost");
}

TEST_F(UserTest, AFailedRegistrationEndsTheTick) {
  // Only the registration is scripted. The heartbeat before it fails by itself with 245439, as the
  // account has no installation.
  answer("POST", "/v1.0/user/apps/install",
         R"({"result":false,"error":{"code":1605,"text":"Bad form"}})", 400);
  heartbeat_tick(
      client_, [] { return std::optional<std::string>(kToken); }, kVersion);
  EXPECT_THAT(paths(), ElementsAre("/v1.0/user/apps/heartbeat", "/v1.0/user/apps/install"));
  auto warn = log_.find(Level::Warn, kLoginTarget, "Failed to send app heartbeat");
  ASSERT_TRUE(warn);
  // The tick reports the error that ended it, the registration's 1605, and not the 245439 that led
  // to the registration.
  EXPECT_EQ(testing::LogCapture::field(*warn, "error"), "API error 1605: Bad form");
  EXPECT_TRUE(log_.contains(Level::Warn, kAppInstallTarget, "Failed to register app install"));
}

TEST_F(UserTest, OtherHeartbeatErrorsAreLoggedByTheTickOnly) {
  // The body is no JSON, so there is no service code to read. Only an unknown installation leads
  // to a registration, hence the single request.
  fake_.script("POST", "/v1.0/user/apps/heartbeat", testing::ScriptedAnswer::status(502, "oops"));
  heartbeat_tick(
      client_, [] { return std::optional<std::string>(kToken); }, kVersion);
  EXPECT_EQ(fake_.request_count(), 1u);
  auto warn = log_.find(Level::Warn, kLoginTarget, "Failed to send app heartbeat");
  ASSERT_TRUE(warn);
  EXPECT_EQ(testing::LogCapture::field(*warn, "error"),
            "Failed to parse response as JSON (url=" + fake_.url("v1.0/user/apps/heartbeat") +
                ", status=502 Bad Gateway)");
}

}  // namespace
}  // namespace kestro::api
