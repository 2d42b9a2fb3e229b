// The OAuth calls against the fake service's authorization server: the requests on the wire,
// the full sign-in with PKCE, refreshes, rejections, and that no token reaches the log.
#include "kestro/api/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_support.h"
#include "core/time/manual_clock.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"
#include "support/fake_kestro/routes/oauth_routes.h"

namespace kestro::api {
namespace {

using log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Drives authorize, code exchange, refresh and revoke through the client and checks both the
// recorded request and the log. Each call but the revoke returns a variant: the wanted value, an
// OAuthRejection when the service refuses, or an Error when the answer cannot be used.
// approved_code runs the first half of a sign-in, and the exchange tests finish it with the same
// verifier, because the code is tied to that verifier's challenge. Answers the routes would not
// give are queued with `answer`. Expiry times are compared against the fixture's manual clock.
constexpr std::string_view kVerifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFG";

class OAuthTest : public ApiTest {
 protected:
  void SetUp() override { testing::install_oauth_routes(fake_); }

  // Authorizes, approves like the browser would, and returns the code.
  std::string approved_code() {
    // The challenge is derived from kVerifier, so a code from this helper can be exchanged only
    // with kVerifier. AWrongVerifierIsARejection relies on that.
    auto id = oauth_authorize(client_, testing::pkce_s256_challenge(kVerifier), "state-1");
    // The ASSERT macros return from the function without a value and so cannot be used in a helper
    // that returns a string. After a failed check here, std::get throws and ends the test.
    EXPECT_TRUE(std::holds_alternative<std::string>(id));
    auto code = testing::approve_auth_request(fake_.account(), std::get<std::string>(id));
    EXPECT_TRUE(code);
    return code.value_or("");
  }

  // Handed to the calls that work out expires_at. A running clock would move on between the call
  // and the check, so an exact comparison needs this one.
  time::ManualClock clock_;
};

TEST_F(OAuthTest, AuthorizeSendsItsSevenQueryMembersInOrderWithoutBearer) {
  // Both arguments hold characters that must be escaped: "+/=" becomes %2B%2F%3D, and the space in
  // "st ate" becomes a plus sign.
  auto outcome = oauth_authorize(client_, "challenge+/=", "st ate");
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << log_.dump();
  EXPECT_THAT(std::get<std::string>(outcome), HasSubstr("auth-request-"));
  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.raw_path, "/v1.0/oauth/authorize");
  // Comparing the whole query string pins the order of the members as well as their escaping.
  EXPECT_EQ(seen.raw_query,
            "client_id=kestro-desktop&code_challenge=challenge%2B%2F%3D&code_challenge_method=S256"
            "&state=st+ate&redirect_uri=kestro%3A%2F%2Fcallback&scope=user&response_format=json");
  EXPECT_EQ(seen.header("accept"), "application/json");
  // A sign-in starts without an access token, so no bearer header may be sent.
  EXPECT_FALSE(seen.header("authorization"));
  auto success = log_.find(Level::Debug, kOAuthTarget, "OAuth authorize successful");
  ASSERT_TRUE(success);
  EXPECT_EQ(testing::LogCapture::field(*success, "auth_request_id"),
            std::get<std::string>(outcome));
  auto call = log_.find(Level::Trace, kRequestTarget, "Making API Call");
  ASSERT_TRUE(call);
  // back() on an empty vector is undefined, so the test must stop here if the event carries no
  // span.
  ASSERT_FALSE(call->spans.empty());
  EXPECT_EQ(call->spans.back().name, "oauth_authorize");
}

// The state nonce proves that a callback answers our own sign-in: like the code, it never
// reaches a log line or an error text, neither in a success nor in a failure.
TEST_F(OAuthTest, TheStateNonceIsRedactedInLoggedUrlsAndErrorTexts) {
  // The value is distinctive enough that finding it in the log or an error text cannot be a
  // coincidence.
  constexpr std::string_view kState = "state-nonce-4711";
  auto outcome = oauth_authorize(client_, "c", kState);
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << log_.dump();
  auto received = log_.find(Level::Debug, kResponseTarget, "Received API response");
  ASSERT_TRUE(received) << log_.dump();
  // Matching the neighbours on both sides shows that the value alone was replaced and the rest of
  // the query stayed readable.
  EXPECT_THAT(testing::LogCapture::field(*received, "url").value_or(""),
              HasSubstr("&state=[redacted]&redirect_uri="));

  // A body that is not JSON makes the call fail with an error text that quotes the URL, the second
  // place where the nonce could appear.
  answer("GET", "/v1.0/oauth/authorize", "not json", 502);
  auto failed = oauth_authorize(client_, "c", kState);
  ASSERT_TRUE(std::holds_alternative<Error>(failed));
  // Finding the redacted form proves that the URL is part of the text. Without this check, the
  // next one would also pass for an error that mentions no URL.
  EXPECT_THAT(std::get<Error>(failed).chain(), HasSubstr("state=[redacted]"));
  EXPECT_THAT(std::get<Error>(failed).chain(), Not(HasSubstr(kState)));
  // The dump covers both calls, the successful one and the failed one.
  EXPECT_THAT(log_.dump(), Not(HasSubstr(kState)));
}

TEST(LoggableUrl, RedactsOnlyTheValuesOfStateAndCode) {
  // A value ends at the next "&" or at "#", and the fragment is left alone even when it looks like
  // a state. The name must match in full, so `states` keeps its value. An empty value is still
  // replaced, while a bare `state` without an equals sign has nothing to replace.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/p", "https://h/p"},
      {"https://h/p?a=1&state=s&b=2", "https://h/p?a=1&state=[redacted]&b=2"},
      {"https://h/p?code=c#state=f", "https://h/p?code=[redacted]#state=f"},
      {"https://h/p?state=&states=x&state", "https://h/p?state=[redacted]&states=x&state"},
      {"https://h/p?", "https://h/p?"},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(loggable_url(url), logged) << url;
}

TEST_F(OAuthTest, AuthorizeAnswersWithOrWithoutTheOptionalMembers) {
  // Answers queued for the same route are used in the order they were added: the first call gets
  // r1, and the second gets the body without an id.
  answer("GET", "/v1.0/oauth/authorize", R"({"result":true,"auth_request_id":"r1"})");
  answer("GET", "/v1.0/oauth/authorize", R"({"result":true,"client_name":"x"})");
  auto first = oauth_authorize(client_, "c", "s");
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "r1");
  auto second = oauth_authorize(client_, "c", "s");
  ASSERT_TRUE(std::holds_alternative<Error>(second));
  EXPECT_EQ(std::get<Error>(second).message(), "missing field `auth_request_id`");
}

// The outcome is checked for the text alone. The code 1605 is looked up in the warning's fields,
// which is where someone diagnosing a refusal would find it.
TEST_F(OAuthTest, AuthorizeRejectionKeepsOnlyTheText) {
  answer("GET", "/v1.0/oauth/authorize",
         R"({"result":false,"error":{"code":1605,"text":"Unknown client"}})", 400);
  auto outcome = oauth_authorize(client_, "c", "s");
  ASSERT_TRUE(std::holds_alternative<OAuthRejection>(outcome));
  EXPECT_EQ(std::get<OAuthRejection>(outcome).text, "Unknown client");
  auto warn = log_.find(Level::Warn, kOAuthTarget, "OAuth authorize failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(testing::LogCapture::field(*warn, "error_code"), "1605");
  EXPECT_EQ(testing::LogCapture::field(*warn, "error_text"), "Unknown client");
}

TEST_F(OAuthTest, TheCodeExchangeGivesTokensAndLogsNone) {
  const std::string code = approved_code();
  auto outcome = oauth_exchange_code(client_, code, kVerifier, kOAuthRedirectUri, {}, clock_);
  ASSERT_TRUE(std::holds_alternative<OAuthTokens>(outcome)) << log_.dump();
  const OAuthTokens& tokens = std::get<OAuthTokens>(outcome);
  // The service sends a lifetime and not a date: 3600 seconds are added to the clock's current
  // time to give the expiry.
  EXPECT_EQ(tokens.expires_at, clock_.utc_now() + 3600s);
  EXPECT_THAT(tokens.access_token, HasSubstr("access-"));
  EXPECT_THAT(tokens.refresh_token, HasSubstr("refresh-"));

  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.raw_path, "/v1.0/oauth/token");
  EXPECT_EQ(seen.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(seen.header("authorization"));
  // The matcher demands exactly these five pairs in whatever order. The redirect address must be
  // the one sent with the authorize call, here seen after form decoding.
  EXPECT_THAT(seen.form, UnorderedElementsAre(Pair("grant_type", "authorization_code"),
                                              Pair("code", code), Pair("code_verifier", kVerifier),
                                              Pair("redirect_uri", "kestro://callback"),
                                              Pair("client_id", "kestro-desktop")));
  auto success = log_.find(Level::Debug, kOAuthTarget, "Token exchange successful");
  ASSERT_TRUE(success);
  EXPECT_EQ(testing::LogCapture::field(*success, "expires_in"), "3600");
  const std::string dump = log_.dump();
  // The code and the verifier are searched for as well as the tokens, since together they could be
  // exchanged for tokens. The explicit std::string is needed because all elements of the braced
  // list must have one type.
  for (const std::string& secret :
       {tokens.access_token, tokens.refresh_token, code, std::string(kVerifier)}) {
    EXPECT_THAT(dump, Not(HasSubstr(secret)));
  }
}

TEST_F(OAuthTest, AWrongVerifierIsARejection) {
  // The code itself is freshly approved and valid, so the verifier is the sole reason for the
  // refusal.
  const std::string code = approved_code();
  auto outcome = oauth_exchange_code(client_, code, "another-verifier", kOAuthRedirectUri);
  ASSERT_TRUE(std::holds_alternative<OAuthRejection>(outcome));
  EXPECT_EQ(std::get<OAuthRejection>(outcome).text, "Code verifier mismatch");
  EXPECT_TRUE(log_.contains(Level::Warn, kOAuthTarget, "Token exchange failed"));
}

TEST_F(OAuthTest, ARefreshReplacesBothTokens) {
  const std::string code = approved_code();
  auto first = oauth_exchange_code(client_, code, kVerifier, kOAuthRedirectUri);
  ASSERT_TRUE(std::holds_alternative<OAuthTokens>(first));
  // The old token is kept because it is used twice below: once for the refresh that must work, and
  // once more to show that it no longer does.
  const std::string old_refresh = std::get<OAuthTokens>(first).refresh_token;

  auto refreshed = oauth_refresh_token(client_, old_refresh, {}, clock_);
  ASSERT_TRUE(std::holds_alternative<OAuthTokens>(refreshed)) << log_.dump();
  EXPECT_NE(std::get<OAuthTokens>(refreshed).refresh_token, old_refresh);
  // The matcher also rejects extra members, so a refresh must not send a verifier or a redirect
  // address along.
  EXPECT_THAT(
      fake_.requests().back().form,
      UnorderedElementsAre(Pair("grant_type", "refresh_token"), Pair("refresh_token", old_refresh),
                           Pair("client_id", "kestro-desktop")));
  EXPECT_TRUE(log_.contains(Level::Debug, kOAuthTarget, "Token refresh successful"));

  // The old refresh token was used up.
  auto again = oauth_refresh_token(client_, old_refresh);
  ASSERT_TRUE(std::holds_alternative<OAuthRejection>(again));
  EXPECT_EQ(std::get<OAuthRejection>(again).text, "Unknown refresh token");
}

TEST_F(OAuthTest, ARefreshRejectedWithAnAuthCodeLogsBothWarnings) {
  answer("POST", "/v1.0/oauth/token",
         R"({"result":false,"error":{"code":10011,"text":"Refresh token expired"}})", 401);
  auto outcome = oauth_refresh_token(client_, "refresh-x");
  ASSERT_TRUE(std::holds_alternative<OAuthRejection>(outcome));
  EXPECT_EQ(std::get<OAuthRejection>(outcome).text, "Refresh token expired");
  std::vector<std::string> warnings;
  // Warnings are gathered from every target in the order they were logged. ElementsAre then
  // requires the response layer's warning first, the OAuth one second, and nothing else.
  for (const auto& e : log_.events()) {
    if (e.level == Level::Warn) warnings.push_back(e.message);
  }
  EXPECT_THAT(warnings, ElementsAre("Authentication failure detected in API response",
                                    "Token refresh failed"));
}

TEST_F(OAuthTest, TokenAnswersReadExpiresInLeniently) {
  struct Case {
    const char* body;
    std::optional<std::chrono::seconds> lifetime;  // none: the read fails
  };
  // A lifetime may be a number or a string of digits, and a null `scope` does no harm. Negative,
  // fractional and boolean lifetimes fail the read, and so does an answer without `expires_in` or
  // `refresh_token`.
  const Case cases[] = {
      {R"({"result":true,"access_token":"a","token_type":"Bearer","expires_in":"3600","refresh_token":"r"})",
       3600s},
      {R"({"result":true,"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r","scope":null})",
       60s},
      {R"({"result":true,"access_token":"a","token_type":"Bearer","expires_in":-1,"refresh_token":"r"})",
       std::nullopt},
      {R"({"result":true,"access_token":"a","token_type":"Bearer","expires_in":1.5,"refresh_token":"r"})",
       std::nullopt},
      {R"({"result":true,"access_token":"a","token_type":"Bearer","expires_in":true,"refresh_token":"r"})",
       std::nullopt},
      {R"({"result":true,"access_token":"a","token_type":"Bearer","expires_in":60})", std::nullopt},
      {R"({"result":true,"access_token":"a","token_type":"Bearer","refresh_token":"r"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Without clearing, the error event of an earlier failing case would satisfy the log check of
    // a later one.
    log_.clear();
    answer("POST", "/v1.0/oauth/token", c.body);
    auto outcome = oauth_refresh_token(client_, "r0", {}, clock_);
    if (c.lifetime) {
      ASSERT_TRUE(std::holds_alternative<OAuthTokens>(outcome)) << c.body;
      EXPECT_EQ(std::get<OAuthTokens>(outcome).expires_at, clock_.utc_now() + *c.lifetime);
    } else {
      // These answers have "result" true, so an unreadable member counts as an Error and not as a
      // refusal by the service.
      ASSERT_TRUE(std::holds_alternative<Error>(outcome)) << c.body;
      EXPECT_TRUE(log_.contains(Level::Error, kResponseTarget,
                                "Failed to deserialize successful API response"))
          << c.body;
    }
  }
}

// The number fits a 64-bit integer, so the answer itself is read without complaint. The failure
// comes afterwards, when a lifetime of nearly 300 million years has to become a date, which is why
// the message differs from that of an unreadable answer.
TEST_F(OAuthTest, ALifetimeBeyondTheDateRangeIsAFailure) {
  answer(
      "POST", "/v1.0/oauth/token",
      R"({"result":true,"access_token":"a","token_type":"Bearer","expires_in":9223372036854775,"refresh_token":"r"})");
  auto outcome = oauth_refresh_token(client_, "r0", {}, clock_);
  ASSERT_TRUE(std::holds_alternative<Error>(outcome));
  EXPECT_EQ(std::get<Error>(outcome).message(),
            "Token lifetime out of range: expires_in=9223372036854775");
}

TEST_F(OAuthTest, TheRevokeSendsTheTokenAndIgnoresTheAnswer) {
  // The account first gets this token as its live one, so that the fake service has something to
  // revoke.
  fake_.account().update([](testing::AccountData& d) { d.access_token = "at-live"; });
  revoke_token(client_, "at-live");
  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.raw_path, "/v1.0/oauth/revoke");
  // The token travels in the form body and is its only member. The next check makes sure it is not
  // sent as a bearer header too.
  EXPECT_THAT(seen.form, ElementsAre(Pair("token", "at-live")));
  EXPECT_FALSE(seen.header("authorization"));
  // The call returns nothing to the test, so the account's list of revoked tokens is the evidence
  // that the request had its effect.
  EXPECT_EQ(fake_.account().read([](const testing::AccountData& d) { return d.revoked_tokens; }),
            std::vector<std::string>{"at-live"});
}

TEST(OAuthRevoke, WithAnUnreachableServerOnlyTheCallIsLogged) {
  // The capture is created before the client and the call, so that it sees everything they log.
  testing::LogCapture log;
  std::string base;
  {
    // The server lives just long enough to give out its address. It is gone at the end of the
    // block, which leaves a well-formed URL where nothing should answer.
    testing::FakeServer gone;
    base = gone.base_url();
  }
  auto client = ApiClient::create(base);
  ASSERT_TRUE(client);
  revoke_token(*client, "at-secret");
  // The HTTP client's own debug events aside, the call is all that is logged.
  std::vector<std::string> messages;
  for (const auto& e : log.events()) {
    if (e.target.find("::http") == std::string::npos) messages.push_back(e.message);
  }
  // The failed connection adds no warning or error of its own, and revoke_token gives its caller
  // no result to inspect.
  EXPECT_THAT(messages, ElementsAre("Making API Call"));
  // This search covers the full dump, including the HTTP client's events that the loop above left
  // out.
  EXPECT_THAT(log.dump(), Not(HasSubstr("at-secret")));
}

}  // namespace
}  // namespace kestro::api
