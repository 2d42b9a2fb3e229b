// Session start: install a sign-in, open the user's database, start the sync and heartbeat
// timers, and register the installation with the service.
//
// `establish_session` takes the five fields of the new sign-in. It refuses to replace one that
// is installed ("Already logged in.") and loses a race with another sign-in with
// "Multiple login attempts made at same time". A failure after the sign-in was installed
// undoes this call's own steps before it returns the error (the sign-in is swapped back to
// none, the pool cleared, a SyncTimer this call started stopped), so a failed sign-in never
// leaves the user counted as signed in without a working session.
//
// Errors, by message: "Already logged in.", "Multiple login attempts made at same time",
// "Login state unexpectedly changed", "App group container not available for DB path",
// the database's opening error, the sync timer's start error, and
// "Timer HeartbeatTimer is already running".
//
// Log target "kestro_desktop_lib::state::login". Threads: any thread; the call blocks while the
// database opens (the installation registration runs on a task of its own). Concurrent calls
// and logouts coordinate only through the state record's single holds and compare-and-swap.
#pragma once

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "core/error/error.h"
#include "core/time/utc_time.h"

namespace kestro::session {

inline constexpr std::string_view kLoginTarget = "kestro_desktop_lib::state::login";

Status establish_session(const app::AppHandle& app, std::string auth_token,
                         time::UtcTime expires_at, std::string user_id, std::string user_email,
                         std::string refresh_token);

// Registers the installation on a task of its own and does not wait; any failure is logged as
// WARN "Failed to register app install" (field `error`). No retry.
void register_app_install_task(const app::AppHandle& app, std::string access_token,
                               std::string app_version);

}  // namespace kestro::session
