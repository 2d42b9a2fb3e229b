// The end of a sign-in that the service no longer accepts.
//
// The refresh coordinator emits "auth-expired" when the service refuses the refresh token;
// from then on every call of the session fails, so the sign-in is over. `listen_for_auth_expiry`
// registers the listener that ends it: on a task of the handle (logout waits for the service),
// it clears the stored sign-in as the start-up does for an expired one, ends the session as
// logout does, and then emits "auth-expired" once more, so that a page that asked for the
// sign-in state before the session had ended learns it too; last, the main window is shown
// (the page has gone to the sign-in screen). An "auth-expired" that finds nobody signed in only
// shows the window. The endings run one at a time.
//
// Log target "kestro_desktop_lib". Threads: the listener returns at once, from any thread.
// Failure: clearing and logging out log their own failures; a task that cannot be started is
// logged at ERROR ("Failed to start background task").
#pragma once

#include "app/app_handle.h"
#include "platform/shell/app.h"

namespace kestro::lib {

inline constexpr std::string_view kAuthExpiredEvent = "auth-expired";

// Answers the listener's id, for `App::unlisten` at the end.
shell::App::ListenerId listen_for_auth_expiry(const shell::App& app, const app::AppHandle& handle);

// What the listener runs on its task; exposed for the tests.
void end_expired_sign_in(const shell::App& app, const app::AppHandle& handle);

}  // namespace kestro::lib
