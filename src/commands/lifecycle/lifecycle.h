// The session's life around the shell: the start-up restore of a stored sign-in and the
// token-refresh timer.
//
// `restore_stored_auth_at_startup` makes a stored sign-in a session again when it expires
// more than `kRestoreExpiryMargin` after now (on the application's clock); a sooner one is
// cleared without a refresh attempt, an unreadable one is logged and kept, and a session that
// cannot be established leaves the stored sign-in in place for the next start.
//
// The token-refresh timer (`Custom("token_refresh")`, every 300 s, first tick after one
// period) runs `token_refresh_tick`: when the token expires within `kRefreshWindow`, it asks
// the refresh coordinator, retries transient failures `kMaxRefreshAttempts` times
// `kRefreshRetryWait` apart (on the clock, so a test drives the waits), sends
// "token-refresh-failing" when they are used up, and stops its own timer on a rejection.
//
// Log target "kestro_desktop_lib::commands::lifecycle"; no token reaches a log line.
// Threads: the restore runs on the shell's main thread at start; the tick on the timer's
// thread. Nothing here fails: every failure is logged and the application goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/app_handle.h"

namespace kestro::commands {

inline constexpr std::string_view kLifecycleTarget = "kestro_desktop_lib::commands::lifecycle";

inline constexpr std::chrono::seconds kRestoreExpiryMargin{300};
inline constexpr std::chrono::seconds kRefreshWindow{600};
inline constexpr std::chrono::seconds kRefreshRetryWait{30};
inline constexpr std::uint32_t kMaxRefreshAttempts = 5;

// Afterwards the state holds the restored sign-in and an open session, or no sign-in. Answers
// whether a session was established (the shell registers the domain and starts the
// background processors then).
bool restore_stored_auth_at_startup(const app::AppHandle& app);

// One tick of the token-refresh timer; no result.
void token_refresh_tick(const app::AppHandle& app);

// Starts the token-refresh timer; when it runs already, logs WARN
// "Failed to start token refresh timer" (field `error`) and goes on.
void start_token_refresh_timer(const app::AppHandle& app);

}  // namespace kestro::commands
