/*
 * Runs the browser sign-in from the first secret to an installed session. start_login puts the
 * verifier and state into the app state's pending slot and sends the user to the browser; a later
 * call brings back a callback URL or a bare code. Both ways back take the pending slot, which
 * works once per start, and meet in complete_with_code, which exchanges the code, saves the
 * sign-in and only then establishes the session and starts the work that depends on it. The
 * command bodies at the end only adapt these functions to JSON, with null for plain success.
 */
#include "commands/auth/sign_in.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "authorization/store.h"
#include "commands/auth/callback_url.h"
#include "commands/auth/pkce.h"
#include "commands/lifecycle/lifecycle.h"
#include "commands/mount/mount.h"
#include "config/build_settings.h"
#include "config/settings.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "kestro/api/http/form_encoding.h"
#include "kestro/api/oauth.h"
#include "kestro/api/user.h"
#include "platform/shell/opening_wait.h"
#include "session/background.h"
#include "session/login.h"
#include "session/logout.h"

namespace kestro::commands {
namespace {

constexpr std::string_view kAlreadyLoggedIn = "Already logged in.";

// Returns a view into `text`, so the caller's string must outlive the result; text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The steps both completion paths share, from the code and the pending verifier on.
Status complete_with_code(const app::AppHandle& app, std::string_view code,
                          std::string_view verifier) {
  state::AppState& state = app.state();
  // Nothing is exchanged or stored while a sign-in is installed: storing would replace the
  // saved sign-in and the extension's copy while the session in memory stays the old one.
  if (state.get_current_auth()) return fail(std::string(kAlreadyLoggedIn));

  // The outcome is one of three things: tokens, a rejection with its text, or an error. Both
  // failures carry the same prefix, so the caller sees one kind of message.
  api::OAuthOutcome<api::OAuthTokens> exchanged = api::oauth_exchange_code(
      app.api(), code, verifier, api::kOAuthRedirectUri, app.shutdown_token(), app.clock());
  if (const auto* rejection = std::get_if<api::OAuthRejection>(&exchanged)) {
    return fail(fmt::format("Token exchange failed: {}", rejection->text));
  }
  if (const auto* error = std::get_if<Error>(&exchanged)) {
    return fail(fmt::format("Token exchange failed: {}", error->message()));
  }
  // std::get throws on the wrong alternative; the two returns above leave only the tokens.
  api::OAuthTokens tokens = std::get<api::OAuthTokens>(std::move(exchanged));

  // The user is read with the fresh access token directly, as nothing is saved yet; a failure here
  // leaves the stores untouched.
  Result<api::UserDetails> user =
      api::get_user_details(app.api(), tokens.access_token, app.shutdown_token()).into_result();
  if (!user) return fail(fmt::format("Failed to get user details: {}", user.error().message()));

  // Checked again because the two service calls take time, and another completion may have
  // installed a sign-in meanwhile. This must stay directly before the save.
  if (state.get_current_auth()) return fail(std::string(kAlreadyLoggedIn));
  const authorization::StoredAuth auth{tokens.access_token, tokens.expires_at, user->id,
                                       user->email_address, tokens.refresh_token};
  // Saving comes before the session is established, so a failed save ends the sign-in without a
  // session in memory.
  if (Status saved = authorization::persist_stored_auth(app.auth_stores(), auth); !saved) {
    return fail(fmt::format("Failed to save auth: {}", saved.error().message()));
  }
  if (Status established = session::establish_session(
          app, auth.auth_token, auth.expires_at, auth.user_id, auth.user_email, auth.refresh_token);
      !established) {
    return fail(established.error().message());
  }
  // These three run only once the session is established; a refusal above returns before any of
  // them starts.
  start_token_refresh_timer(app);
  auto_register_file_provider_domain(app);
  session::start_background_processors_once(app);
  return ok();
}

}  // namespace

// Copies out only the identifier, email and expiry; the tokens stay behind in the local value and
// do not reach the frontend.
GetLoginStateCommandResult login_state_from_auth(const state::AppState& state) {
  std::optional<authorization::StoredAuth> auth = state.get_current_auth();
  if (!auth) return LoggedOut{};
  return LoggedIn{std::move(auth->user_id), std::move(auth->user_email), auth->expires_at};
}

std::string web_app_base_url() {
  Result<std::string> url = config::read_setting(config::kWebAppUrlVariable, config::kWebAppUrl,
                                                 "web application URL", config::check_service_url);
  std::string base = url ? std::move(*url) : std::string(config::kWebAppUrl);
  // start_login appends "connect?..." directly to this base, so the slash must be there whichever
  // setting supplied it.
  if (!base.ends_with('/')) base += '/';
  return base;
}

Status start_login(const CommandContext& context) {
  const app::AppHandle& app = context.app;
  state::AppState& state = app.state();
  KESTRO_ASSIGN_OR_RETURN(PkceSecrets secrets, make_pkce());
  // Stored before the browser can open, so even a quick callback finds the verifier and state it
  // needs. From here a failed authorization has to take the slot again, or the unused secrets
  // would stay pending.
  state.set_pending_oauth_login(state::PendingOAuthLogin{secrets.code_verifier, secrets.state});

  // Only the challenge and the state go out here; the verifier stays in the pending slot until the
  // code is exchanged.
  api::OAuthOutcome<std::string> authorized =
      api::oauth_authorize(app.api(), secrets.code_challenge, secrets.state, app.shutdown_token());
  if (const auto* rejection = std::get_if<api::OAuthRejection>(&authorized)) {
    (void)state.take_pending_oauth_login();
    return fail(fmt::format("Authorization failed: {}", rejection->text));
  }
  if (const auto* error = std::get_if<Error>(&authorized)) {
    (void)state.take_pending_oauth_login();
    return fail(fmt::format("Authorization request failed: {}", error->message()));
  }
  // The identifier is a query value: encoded, so that it cannot add members or a fragment.
  const std::string address =
      fmt::format("{}connect?auth_request_id={}", web_app_base_url(),
                  api::http::form_urlencode(std::get<std::string>(authorized)));
  // The address itself is left out of the log because it carries the authorization request's
  // identifier.
  KESTRO_LOG_INFO(kAuthTarget, "Opening browser for OAuth authorization");
  // The browser starts off the main loop; this task waits for the opener's end.
  shell::Runtime& runtime = context.shell.runtime();
  // The opener reports through `done`, and the wait turns that into a Status; the shutdown token
  // is passed so that the wait is tied to the app's end.
  if (Status opened = shell::wait_for_opening(
          [&](shell::OpenDone done) { runtime.open_url(address, std::move(done)); },
          app.shutdown_token());
      !opened) {
    return fail(opened.error().message());
  }
  return ok();
}

Status complete_oauth_login(const app::AppHandle& app, std::string_view callback_url) {
  Result<QueryPairs> query = parse_callback_query(callback_url);
  if (!query) {
    return fail(fmt::format("Failed to parse callback URL: {}", query.error().message()));
  }
  // Looked at first, so a callback with both "error" and "code" counts as denied. Like the
  // missing-parameter returns below, this leaves the pending sign-in in place.
  if (std::optional<std::string> denied = first_query_value(*query, "error")) {
    return fail(fmt::format("Authorization denied: {}", *denied));
  }
  std::optional<std::string> code = first_query_value(*query, "code");
  if (!code) return fail("Missing 'code' parameter in callback URL");
  std::optional<std::string> returned_state = first_query_value(*query, "state");
  if (!returned_state) return fail("Missing 'state' parameter in callback URL");

  // Taking empties the slot, so the same callback delivered twice succeeds at most once; the
  // second finds nothing pending.
  std::optional<state::PendingOAuthLogin> pending = app.state().take_pending_oauth_login();
  if (!pending) return fail("No pending PKCE session found");
  // The slot is already empty here, so after a mismatch the user has to start the login again,
  // even if the right callback follows.
  if (*returned_state != pending->state) {
    return fail("State nonce mismatch \u2014 possible CSRF attack");
  }
  // A failed exchange cannot be retried with the same verifier either, because the slot was
  // emptied above.
  return complete_with_code(app, *code, pending->code_verifier);
}

Status complete_login(const app::AppHandle& app, std::string_view text) {
  const std::string_view trimmed = trim(text);
  // The separator decides the path: "abc123" is used as a code, while anything with "://" must
  // pass the full callback checks, state included.
  if (trimmed.find("://") != std::string_view::npos) {
    KESTRO_LOG_INFO(kAuthTarget, "Completing login from manual callback URL entry");
    return complete_oauth_login(app, trimmed);
  }
  KESTRO_LOG_INFO(kAuthTarget, "Completing login from bare authorization code");
  // Tested before the slot is taken, so submitting an empty field does not use up the pending
  // sign-in.
  if (trimmed.empty()) return fail("Authorization code is empty");
  std::optional<state::PendingOAuthLogin> pending = app.state().take_pending_oauth_login();
  if (!pending) return fail("No pending login session found. Please start the login again.");
  return complete_with_code(app, trimmed, pending->code_verifier);
}

Result<json::Value> get_login_state_command(const CommandContext& context, const CommandArgs&) {
  return json::to_value(login_state_from_auth(context.state()));
}

Result<json::Value> start_login_command(const CommandContext& context, const CommandArgs&) {
  KESTRO_TRY(start_login(context));
  return json::Value(nullptr);
}

Result<json::Value> complete_login_command(const CommandContext& context, const CommandArgs& args) {
  KESTRO_TRY(complete_login(context.app, args.text(0)));
  return json::Value(nullptr);
}

Result<json::Value> logout_command(const CommandContext& context, const CommandArgs&) {
  KESTRO_TRY(session::logout(context.app));
  return json::Value(nullptr);
}

}  // namespace kestro::commands
