// The long-poll tasks: one detached task per joined workspace and share that the container
// state allows, each keeping one activity-poll request open for its container and running a
// targeted sync when the service reports storage activity.
//
// `start_long_poll_tasks` reads the joined containers with a pooled connection (none: WARN and
// no task starts) and spawns the tasks on `app.tasks()`. Every task holds a copy of `token` and
// of the shared last-activity map: it sends its container's marker with each poll and stores
// each marker the service returns. A task ends when `token` (or the application's shutdown
// token) is cancelled, at its next wait (an open request is abandoned); when nobody is signed
// in any more; and when the service rejects the token refresh after a 401. Renewing the
// state's token cancels the one it replaces, so two overlapping starts (a resync beside a
// cycle) never leave two tasks polling one container.
//
// Between polls a task cools down 2 s; after a failed poll or a failed refresh it backs off
// 30 s first. An answer that reports storage activity under the marker the task sent (nothing
// new since the last sync) starts no sync, and the next poll waits until the service's whole
// wait (60 s) has passed since this one began, as after an idle poll; so does the next poll
// after a sync started by an answer without a marker. A service that keeps answering
// "activity" at once therefore drives at most one poll a minute and no syncs. After a 401 and a
// successful refresh it polls again at once; a second 401 right after that backs off like a failure
// instead of refreshing again. All waits go through the application's clock.
//
// Log target "kestro_desktop_lib::sync::long_poll"; every line of a task carries `container_id`
// and `label`. Threads: any thread; the start blocks only on the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/app_handle.h"
#include "core/runtime/cancellation_token.h"
#include "state/last_activity.h"
#include "sync/nodes/container_kind.h"

namespace kestro::sync {

// The service holds each poll up to this many seconds.
inline constexpr std::uint64_t kLongPollWaitSeconds = 60;
inline constexpr std::chrono::seconds kLongPollCooldown{2};
inline constexpr std::chrono::seconds kLongPollErrorBackoff{30};

void start_long_poll_tasks(const app::AppHandle& app,
                           std::shared_ptr<state::LastActivityMap> last_activity,
                           runtime::CancellationToken token);

// The body of one task.
void run_long_poll_loop(const app::AppHandle& app, const ContainerKind& container,
                        const std::shared_ptr<state::LastActivityMap>& last_activity,
                        const runtime::CancellationToken& token);

}  // namespace kestro::sync
