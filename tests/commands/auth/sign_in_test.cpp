// The browser sign-in through the dispatcher on the headless runtime against the fake service:
// the address the opener received, the callback through a deep link, the stored sign-in, the
// session and its first sync; and the ways a completion is refused.
#include "commands/auth/sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "authorization/store.h"
#include "commands/auth/callback_url.h"
#include "commands/auth/pkce.h"
#include "commands/support/command_fixture.h"
#include "core/json/parse.h"
#include "session/login.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/oauth_routes.h"
#include "support/sql_reading/sql_reading.h"
#include "timers/timers.h"

namespace kestro::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Walks a sign-in through the same steps a user causes: start() issues the start_login command and
// yields the address that was opened, approved_callback() approves the newest request in the fake
// account and joins its code to the recorded state, and open_deep_link() feeds the result to the
// completion. The order matters, because approved_callback() reads what start() left in the fake
// service's request log and account. The tests then compare state_, the stored file and the
// request counts to see what a completion changed. Two further suites check the secrets and the
// callback parser on their own, without the fixture.
constexpr std::string_view kAuthorizePath = "/v1.0/oauth/authorize";

// A file that cannot be examined gives 0, so a missing file fails the comparison with 0600 instead
// of passing it. The mask drops the file type and keeps the nine permission bits.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777U;
}

class SignInTest : public testing::CommandFixture {
 protected:
  // The account holds one org and one joined workspace, tied together by the domain "acme". The
  // first sync is expected to store exactly these rows, so a further entry here changes the
  // expected query results.
  SignInTest() {
    fake_.account().update([](testing::AccountData& data) {
      testing::FakeOrg org;
      org.id = "o1";
      org.domain = "acme";
      org.name = "Acme";
      data.orgs.push_back(org);
      testing::FakeWorkspace workspace;
      workspace.id = "w1";
      workspace.folder_name = "w1";
      workspace.name = "Design";
      workspace.user_status = "joined";
      workspace.org_domain = "acme";
      data.workspaces.push_back(workspace);
    });
  }
  // Called from the derived destructor because the base fixture's members still exist at this
  // point.
  ~SignInTest() override { finish(); }

  // Starts a sign-in through the frontend command; the address the browser was sent to.
  std::string start() {
    const testing::CallAnswer answer = call("start_login");
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    const std::vector<std::string> urls = mock().opened_urls();
    // An empty string stands for "nothing was opened": back() on an empty vector would be
    // undefined, while the empty text simply fails the caller's comparison.
    return urls.empty() ? std::string() : urls.back();
  }

  // The last authorization request the service received.
  testing::RecordedRequest last_authorize() const {
    // Stays default-constructed when no authorization was recorded. Each match overwrites the one
    // before, so after two calls of start() the second request is returned.
    testing::RecordedRequest last;
    for (const testing::RecordedRequest& r : fake_.requests()) {
      if (r.path == kAuthorizePath) last = r;
    }
    return last;
  }

  // The callback the browser would come back with once the user approved the request.
  std::string approved_callback() {
    // The state is taken from the request the application itself sent, since the completion
    // compares the two. Without a code the expectation records a failure and the callback is still
    // built, with an empty code.
    const testing::RecordedRequest request = last_authorize();
    const std::optional<std::string> code =
        testing::approve_auth_request(fake_.account(), latest_request_id());
    EXPECT_TRUE(code);
    return "kestro://callback?code=" + code.value_or("") +
           "&state=" + request.query_value("state").value_or("");
  }

  // Gives an empty string while the account has no authorization request; otherwise the id of the
  // one added last.
  std::string latest_request_id() {
    std::string id;
    fake_.account().update([&](testing::AccountData& data) {
      if (!data.auth_requests.empty()) id = data.auth_requests.back().id;
    });
    return id;
  }

  // Hands `url` to the application as the system does with a "kestro:" link; the listener
  // stands in for the shell's deep-link handler and completes the sign-in.
  std::vector<std::string> open_deep_link(const std::string& url) {
    // Collects one entry for each address in the payload: "ok", or the error message of the
    // completion. A payload that is not a JSON array adds nothing, so a comparison with an
    // expected outcome then fails.
    std::vector<std::string> outcomes;
    const auto id = shell().listen("deep-link://new-url", [&](const std::string& payload) {
      auto urls = json::parse(payload);
      if (!urls || !urls->is_array()) return;
      for (const json::Value& u : urls->as_array()) {
        Status done = complete_oauth_login(app(), u.as_string());
        outcomes.push_back(done ? std::string("ok") : done.error().message());
      }
    });
    mock().simulate_opened_urls({url});
    // Draining comes before unlisten() so that an event still queued reaches the listener. The
    // listener must be gone before the return, as it holds a reference to the local vector.
    mock().drain();
    shell().unlisten(id);
    return outcomes;
  }

  std::filesystem::path stored_file() const { return home_ / "data" / "auth.json"; }
};

TEST_F(SignInTest, TheWholeSignInFromStartToTheFirstSync) {
  EXPECT_EQ(call("get_login_state").json, "\"LoggedOut\"");

  const std::string address = start();
  // The opened page is the web app's connect page, carrying only the id of the request. The
  // authorization request itself was sent by the application, which is why the fake service has it
  // on record.
  EXPECT_EQ(address, web_app_base_url() + "connect?auth_request_id=" + latest_request_id());

  const testing::RecordedRequest authorize = last_authorize();
  std::vector<std::string> names;
  for (const auto& [name, value] : authorize.query) names.push_back(name);
  // Compared as an ordered list, so an added, missing or moved parameter fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                             "state", "redirect_uri", "scope", "response_format"}));
  EXPECT_EQ(authorize.query_value("redirect_uri"), "kestro://callback");
  // Nobody is signed in yet, so there is no token to send along.
  EXPECT_FALSE(authorize.header("authorization"));
  // 22 characters are the unpadded base64url form of 16 bytes: 128 bits at 6 bits each need 21.3,
  // rounded up.
  EXPECT_EQ(authorize.query_value("state")->size(), 22u);

  EXPECT_EQ(open_deep_link(approved_callback()), std::vector<std::string>{"ok"});

  const std::optional<authorization::StoredAuth> auth = state_->get_current_auth();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->user_id, "user-1");
  EXPECT_TRUE(state_->has_db_pool());
  EXPECT_TRUE(state_->is_timer_running(timers::token_refresh_timer_id()));
  EXPECT_TRUE(std::holds_alternative<state::Mounted>(state_->read_mount_state()));

  // The sign-in is kept for the next start and copied for the extension, owner-only.
  auto loaded = authorization::load_stored_auth(app().auth_stores());
  ASSERT_TRUE(loaded);
  // Dereferencing the loaded result still leaves an optional, so this checks both that a sign-in
  // was stored and that it equals the one in memory.
  EXPECT_EQ(*loaded, auth);
  EXPECT_EQ(mode_of(stored_file()), 0600U);
  EXPECT_EQ(mode_of(container() / "auth.json"), 0600U);

  // The session's first sync ran and filled the database.
  ASSERT_TRUE(wait_for_event("sync-complete")) << log_.dump();
  // Read only after the event, because the rows do not exist until the sync has finished.
  auto connection = state_->get_pooled_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(testing::column(connection->get(), "SELECT org_id FROM orgs"),
            std::vector<std::string>{"o1"});
  EXPECT_EQ(testing::column(connection->get(), "SELECT workspace_id FROM workspaces"),
            std::vector<std::string>{"w1"});

  const testing::CallAnswer state = call("get_login_state");
  ASSERT_TRUE(state.value.is_object());
  const json::Value* logged_in = state.value.find("LoggedIn");
  ASSERT_NE(logged_in, nullptr);
  EXPECT_EQ(logged_in->find("user_email")->as_string(), auth->user_email);
  EXPECT_THAT(logged_in->find("expires_at")->as_string(), ::testing::EndsWith("Z"));
  // Neither token may turn up in a log message, whatever the sign-in and the sync wrote.
  EXPECT_FALSE(log_.contains_message(auth->auth_token));
  EXPECT_FALSE(log_.contains_message(auth->refresh_token));
}

TEST_F(SignInTest, AWrongStateConsumesThePendingSignInAndAReplayFindsNone) {
  start();
  std::string callback = approved_callback();
  // Keeps the valid code and replaces only the state, so the state check alone can cause the
  // refusal.
  const std::string forged = callback.substr(0, callback.find("&state=")) + "&state=forged";
  EXPECT_EQ(open_deep_link(forged),
            std::vector<std::string>{"State nonce mismatch \u2014 possible CSRF attack"});
  // This callback is the genuine one. It fails because the forged attempt already used up the
  // pending sign-in, so a wrong state cannot be followed by a second try.
  EXPECT_EQ(open_deep_link(callback), std::vector<std::string>{"No pending PKCE session found"});
  EXPECT_FALSE(state_->get_current_auth());
  EXPECT_FALSE(std::filesystem::exists(stored_file()));
}

TEST_F(SignInTest, AReplayedCodeIsRefused) {
  start();
  const std::string first = approved_callback();
  ASSERT_EQ(open_deep_link(first), std::vector<std::string>{"ok"});
  // The same callback again: its pending sign-in was taken by the first completion.
  EXPECT_EQ(call("complete_login", R"({"callbackUrl":")" + first + "\"}").error(),
            "No pending PKCE session found");

  // After a logout, the old code with a fresh pending sign-in is refused by the service.
  ASSERT_TRUE(wait_for_event("sync-complete"));
  // The logout is needed for the next step: while signed in, a completion is answered with
  // "Already logged in." and the code would not reach the service.
  ASSERT_TRUE(call("logout").ok);
  start();
  const std::string state = last_authorize().query_value("state").value_or("");
  // Joins the used code to the state of the new sign-in. The state check therefore passes, and the
  // refusal comes from the token exchange.
  const std::string replay = first.substr(0, first.find("&state=")) + "&state=" + state;
  const testing::CallAnswer answer = call("complete_login", R"({"callbackUrl":")" + replay + "\"}");
  EXPECT_THAT(answer.error(), StartsWith("Token exchange failed: "));
  EXPECT_FALSE(state_->get_current_auth());
}

TEST_F(SignInTest, ACompletionWhileSignedInIsAlreadyLoggedInAndStoresNothing) {
  start();
  ASSERT_EQ(open_deep_link(approved_callback()), std::vector<std::string>{"ok"});
  const auto stored = authorization::load_stored_auth(app().auth_stores());
  ASSERT_TRUE(stored && *stored);
  // Taken after the first sign-in, so an unchanged count later proves that the second completion
  // sent no token request.
  const std::size_t exchanges = requests_to("/v1.0/oauth/token");

  start();
  EXPECT_EQ(open_deep_link(approved_callback()), std::vector<std::string>{"Already logged in."});
  EXPECT_EQ(requests_to("/v1.0/oauth/token"), exchanges);
  EXPECT_EQ(authorization::load_stored_auth(app().auth_stores()).value(), *stored);
  EXPECT_EQ(state_->get_current_auth(), *stored);
}

TEST_F(SignInTest, TheCallbackIsCheckedBeforeThePendingSignInIsTaken) {
  start();
  struct Case {
    std::string text;
    std::string error;
  };
  // An error parameter wins even when code and state are present. Its value is form-decoded before
  // it is shown: "a+b%21" becomes "a b!".
  const Case cases[] = {
      {"kestro://callback?error=access_denied&code=c&state=s",
       "Authorization denied: access_denied"},
      {"kestro://callback?error=a+b%21", "Authorization denied: a b!"},
      {"kestro://callback?state=s", "Missing 'code' parameter in callback URL"},
      {"kestro://callback?code=c", "Missing 'state' parameter in callback URL"},
      {"://callback?code=c&state=s", "Failed to parse callback URL: relative URL without a base"},
  };
  // All cases run against the same pending sign-in, so one that consumed it would make the last
  // completion fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(call("complete_login", R"({"callbackUrl":")" + c.text + "\"}").error(), c.error);
  }
  // Still pending: the approved callback completes.
  EXPECT_EQ(call("complete_login", R"({"callbackUrl":"  )" + approved_callback() + R"(\n"})").json,
            "null");
}

TEST_F(SignInTest, ABareCodeNeedsAPendingSignInButNoState) {
  // Blank input is refused with its own message, before the lack of a pending sign-in is noticed.
  EXPECT_EQ(call("complete_login", R"({"callbackUrl":"  "})").error(),
            "Authorization code is empty");
  EXPECT_EQ(call("complete_login", R"({"callbackUrl":"code-1"})").error(),
            "No pending login session found. Please start the login again.");
  start();
  const std::string callback = approved_callback();
  const std::string code =
      callback.substr(std::string("kestro://callback?code=").size(),
                      callback.find("&state=") - std::string("kestro://callback?code=").size());
  EXPECT_EQ(call("complete_login", R"({"callbackUrl":" )" + code + R"(\t"})").json, "null");
  EXPECT_TRUE(state_->get_current_auth());
}

TEST_F(SignInTest, ARefusedAuthorizationClearsThePendingSignIn) {
  // The scripted refusal makes the authorization itself fail, so no address is known and no
  // browser may be opened.
  fake_.script(
      "GET", std::string(kAuthorizePath),
      testing::ScriptedAnswer::answer(testing::envelope_error(1605, "Client not allowed", 400)));
  EXPECT_EQ(call("start_login").error(), "Authorization failed: Client not allowed");
  EXPECT_TRUE(mock().opened_urls().empty());
  // The bare-code path answers with this text when nothing is pending, which shows that the failed
  // start left nothing behind.
  EXPECT_EQ(call("complete_login", R"({"callbackUrl":"code-1"})").error(),
            "No pending login session found. Please start the login again.");
}

TEST_F(SignInTest, ABrowserThatCannotBeOpenedFailsAndKeepsThePendingSignIn) {
  mock().fail_next("open", "No handler for https");
  EXPECT_EQ(call("start_login").error(), "No handler for https");
  // The authorization succeeded before the opener failed, so the verifier is still there and a
  // callback could be completed.
  const std::optional<state::PendingOAuthLogin> pending = state_->take_pending_oauth_login();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->code_verifier.size(), 43u);
}

TEST(PkceTest, SecretsAreFreshUnpaddedBase64UrlAndTheChallengeIsTheVerifiersDigest) {
  // Verifiers and states share one set. Their lengths differ, so a failed insert can only mean
  // that a value of the same kind was repeated.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto secrets = make_pkce();
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->code_verifier.size(), 43u);
    // A SHA-256 digest has 32 bytes, which is 43 characters without padding.
    EXPECT_EQ(secrets->code_challenge.size(), 43u);
    EXPECT_EQ(secrets->state.size(), 22u);
    EXPECT_EQ(secrets->code_challenge, testing::pkce_s256_challenge(secrets->code_verifier));
    for (const std::string* s :
         {&secrets->code_verifier, &secrets->code_challenge, &secrets->state}) {
      EXPECT_EQ(s->find_first_of("=+/"), std::string::npos) << *s;
    }
    EXPECT_TRUE(seen.insert(secrets->code_verifier).second);
    EXPECT_TRUE(seen.insert(secrets->state).second);
  }
  // The bits 11111011 11111111 split into 62, 63 and, filled with two zero bits, 60: "-", "_" and
  // "8". The first two are where this alphabet differs from plain base64.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(CallbackUrlTest, TheFirstPairOfANameCountsAndEscapesAreDecoded) {
  // The second code is ignored, and the fragment is neither read as a pair nor joined to the
  // state, which would otherwise end in "#code=frag".
  auto pairs = parse_callback_query("kestro://callback?code=a%2Fb&code=second&state=x+y#code=frag");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(first_query_value(*pairs, "code"), "a/b");
  EXPECT_EQ(first_query_value(*pairs, "state"), "x y");
  EXPECT_FALSE(first_query_value(*pairs, "frag"));
  // Text without a scheme and an address with a space in its host are both refused.
  EXPECT_FALSE(parse_callback_query("callback?code=a"));
  EXPECT_FALSE(parse_callback_query("kestro://call back?code=a"));
}

}  // namespace
}  // namespace kestro::commands
