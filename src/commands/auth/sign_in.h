// The browser sign-in with OAuth 2.0 and PKCE, and what the frontend sees of the sign-in.
//
// `start_login` stores a fresh pending sign-in (verifier and state nonce, replacing any earlier
// one), asks the service for an authorization request and opens the browser on the web
// application's "connect?auth_request_id=<id>" page through the shell's opener; it answers as
// soon as the opener has started. A refused or failed authorization request clears the pending
// sign-in ("Authorization failed: {}" / "Authorization request failed: {}").
//
// `complete_oauth_login` completes from the full callback URL (from the deep link or pasted):
// error, code and state are checked before the pending sign-in is taken; a wrong state
// consumes it. `complete_login` trims the pasted text and takes it as a callback URL when it
// contains "://", else as a bare authorization code (no state check). The completion refuses
// with "Already logged in." while a sign-in is installed, before it exchanges or stores
// anything; then it exchanges the code, reads the user, stores the sign-in (store and
// app-group copy), establishes the session, starts the token-refresh timer, registers the
// domain and starts the background processors once per process.
//
// No token, code, verifier or nonce reaches a log line. Log target
// "kestro_desktop_lib::commands::auth". Threads: any thread (the commands run as tasks);
// concurrent completions are settled by the pending slot's take and by `establish_session`.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "commands/auth/login_state.h"
#include "commands/interface/command_spec.h"
#include "core/error/error.h"
#include "state/app_state.h"

namespace kestro::commands {

inline constexpr std::string_view kAuthTarget = "kestro_desktop_lib::commands::auth";

GetLoginStateCommandResult login_state_from_auth(const state::AppState& state);

// The web application's base URL of this build (ending in "/"), with its run-time override.
std::string web_app_base_url();

Status start_login(const CommandContext& context);
Status complete_login(const app::AppHandle& app, std::string_view text);
Status complete_oauth_login(const app::AppHandle& app, std::string_view callback_url);

// The command bodies.
Result<json::Value> get_login_state_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> start_login_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> complete_login_command(const CommandContext& context, const CommandArgs& args);
Result<json::Value> logout_command(const CommandContext& context, const CommandArgs&);

}  // namespace kestro::commands
