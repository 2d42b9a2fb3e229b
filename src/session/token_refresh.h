// The token refresh coordinator: one refresh of a rejected access token for all tasks.
//
// Every caller that met an authentication failure passes the access token it used. Calls are
// single-flight through `AppState::token_refresh_lock` (served in arrival order and held
// across the network call and the save), so at most one refresh request is in flight in the
// process; a caller whose token was replaced meanwhile learns it without a request. A sign-in
// change while the request runs (logout, another sign-in) always wins over its result.
//
// This sits apart from the session's start and end (its own target, `kestro_session_refresh`)
// so that the sync engine and the processors can use it without depending on them.
//
// Log target "kestro_desktop_lib::state::token_refresh"; no token reaches a log line.
// Threads: any thread; the call blocks while it waits for the lock and the service. It never
// fails: every way it can end is one of the outcomes.
#pragma once

#include <string_view>

#include "app/app_handle.h"

namespace kestro::session {

inline constexpr std::string_view kTokenRefreshTarget = "kestro_desktop_lib::state::token_refresh";

enum class RefreshOutcome {
  Refreshed,         // this call installed a new token: retry with the state's token
  AlreadyRefreshed,  // the state's token is no longer the failed one: retry with it
  Rejected,          // signed out, no refresh token, or the service refused it: give up
  NetworkError,      // the refresh could not be made or read: transient, try again later
};

const char* to_string(RefreshOutcome outcome);

// Emits "auth-expired" (no payload) when the service refuses the refresh token.
RefreshOutcome refresh_after_unauthorized(const app::AppHandle& app, std::string_view failed_token);

}  // namespace kestro::session
