// Named interval timers: the common start routine, the timer loop, the sync timer's starter,
// the credit-usage tick and the constants of the application's timers.
//
// A timer is one detached task (app::BackgroundTasks) that waits on the application's clock
// for its next tick or for its cancellation token, and runs its work on every tick. The name
// makes it a singleton: `start_timer` checks and registers the name in one step
// (`AppState::try_register_timer`) and refuses a running one with
// "Timer <debug form> is already running"; `AppState::stop_timer` cancels the token the loop
// watches. Each tick's work runs to its end inside the loop, so runs of one timer never
// overlap; ticks that fall due meanwhile are skipped and the next one is the next point of the
// fixed schedule (the schedule's start plus a whole number of periods). Cancellation is seen
// at the loop's next wait and wins over a tick that is due at the same moment.
//
// Log target "kestro_desktop_lib::timers": INFO "Timer cancelled" and "Timer stopped" with
// the field `timer_id` (the id's debug form).
//
// Threads: the starters may be called from any thread; the work is called on the timer's own
// thread. Failure: the starters answer errors (already running, a period under one second, no
// thread); the work's own failures are the work's business and never end the timer.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "app/app_handle.h"
#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "state/timer_id.h"

namespace kestro::timers {

inline constexpr std::string_view kTimersTarget = "kestro_desktop_lib::timers";

// The timers of the application: period and whether the work also runs at the start.
inline constexpr std::chrono::seconds kSyncTimerPeriod{1800};  // runs at once
inline constexpr std::chrono::seconds kHeartbeatTimerPeriod{14400};
inline constexpr std::chrono::seconds kTokenRefreshTimerPeriod{300};
inline constexpr std::chrono::seconds kCreditUsageTimerPeriod{1800};
inline constexpr std::chrono::seconds kUpdateCheckTimerPeriod{14400};

inline constexpr std::string_view kTokenRefreshTimerName = "token_refresh";
inline constexpr std::string_view kCreditUsageTimerName = "CreditUsageTimer";

state::TimerId token_refresh_timer_id();
state::TimerId credit_usage_timer_id();

// The work of one tick; it handles and logs its own errors.
using TimerWork = std::function<void(const app::AppHandle&)>;

// Registers `id` and starts its loop; does not wait for any work. Errors:
// "Timer {} is already running" (the running timer is untouched), "Timer period must be at
// least 1 second", or the system's error when no thread can be started (nothing registered).
Status start_timer(const app::AppHandle& app, const state::TimerId& id, std::chrono::seconds period,
                   bool run_at_once, TimerWork work);

// The loop `start_timer` runs: the work once at the start when `run_at_once`, then on every
// tick of the fixed schedule that begins after that first run, until `token` is cancelled.
void run_timer_loop(const app::AppHandle& app, const state::TimerId& id,
                    const runtime::CancellationToken& token, std::chrono::seconds period,
                    bool run_at_once, const TimerWork& work);

// `start_timer` with `kSyncTimerPeriod`, run at once, and one sync cycle
// (`SessionHooks::sync_cycle`) as the work; errors are handed back.
Status start_sync_timer(const app::AppHandle& app, const state::TimerId& id);

// One refresh of the credit usage (`SessionHooks::sync_credit_usage`); no result.
void credit_usage_tick(const app::AppHandle& app);

}  // namespace kestro::timers
