// The long polls: for every joined workspace and share that the container state allows, one
// activity-poll request kept open for its container, and a targeted sync when the service
// reports storage activity.
//
// `start_long_poll_tasks` reads the joined containers with a pooled connection (none: WARN and
// nothing starts) and spawns one task on `app.tasks()` that drives the polls of all of them
// (long_poll_driver.h). The task holds a copy of `token` and of the shared last-activity map:
// each container's poll sends its marker and stores each marker the service returns. A
// container's poll ends when `token` (or the application's shutdown token) is cancelled, at its
// next wait (an open request is abandoned); when nobody is signed in any more; and when the
// service rejects the token refresh after a 401; the task ends with the last of them.
// Renewing the state's token cancels the one it replaces, so two overlapping starts (a resync
// beside a cycle) never leave two polls open for one container.
//
// Between polls a task cools down at least 2 s: the cooldown ends at the first tick of the
// application's clock shared by every container (`kLongPollSendTick`) that is at least 2 s
// after the answer, so polls whose answers came near each other go out together, and the
// rounds of many containers do not drift apart into a wake-up per poll. After a failed poll or
// a failed refresh it backs off 30 s first. An answer that reports storage activity under the
// marker the task sent (nothing new since the last sync) starts no sync, and the next poll waits
// until the service's whole wait (60 s) has passed since this one began, as after an idle poll; so
// does the next poll after a sync started by an answer without a marker. A service that keeps
// answering "activity" at once therefore drives at most one poll a minute and no syncs. After a 401
// and a successful refresh it polls again at once; a second 401 right after that backs off like a
// failure instead of refreshing again. All waits go through the application's clock.
//
// Log target "kestro_desktop_lib::sync::long_poll"; every line about a container carries
// `container_id` and `label`. Threads: any thread; the start blocks only on the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/app_handle.h"
#include "core/runtime/cancellation_token.h"
#include "core/time/clock.h"
#include "state/last_activity.h"
#include "sync/nodes/container_kind.h"

namespace kestro::sync {

// The service holds each poll up to this many seconds.
inline constexpr std::uint64_t kLongPollWaitSeconds = 60;
inline constexpr std::chrono::seconds kLongPollCooldown{2};
inline constexpr std::chrono::seconds kLongPollErrorBackoff{30};
// The cooldowns end on whole multiples of this on the steady clock.
inline constexpr std::chrono::seconds kLongPollSendTick{5};
// Answers that arrive within this time of the first of a quiet spell are handled together (an
// answer waits at most this long), so that polls sent together stay together.
inline constexpr std::chrono::milliseconds kLongPollAnswerGather{250};

// The first send tick at or after `earliest`.
time::SteadyTime long_poll_send_tick(time::SteadyTime earliest);

void start_long_poll_tasks(const app::AppHandle& app,
                           std::shared_ptr<state::LastActivityMap> last_activity,
                           runtime::CancellationToken token);

}  // namespace kestro::sync
