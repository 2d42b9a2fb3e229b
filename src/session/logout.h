// Session end: revoke the access token, remove the File Provider domain, stop the session's
// timers and polls, forget the per-session state and the stored sign-in, drop the database.
//
// Every step runs whatever the earlier ones gave (a service that cannot be reached only makes
// the revocation fail, silently); the in-memory sign-in is cleared last. The UpdateCheck
// timer, the mount state, the pause flag, the processors and the last-activity map are left
// alone. Failures are logged, never returned: the answer is always success.
//
// Log target "kestro_desktop_lib::state::logout". Threads: any thread; blocks on the
// revocation request and the domain removal (each bounded by its own limits).
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "core/error/error.h"

namespace kestro::session {

inline constexpr std::string_view kLogoutTarget = "kestro_desktop_lib::state::logout";

Status logout(const app::AppHandle& app);

}  // namespace kestro::session
