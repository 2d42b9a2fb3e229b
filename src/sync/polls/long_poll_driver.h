// The one task that drives the long polls of one start: every container's activity poll is a
// request of one `http::RequestSet`, and every cooldown, backoff and idle wait is a deadline of
// this task on the application's clock, so that hundreds of held polls cost a few wake-ups a
// minute instead of several each. What each container does, in which order and after which
// answer, is the loop that long_poll.h describes; the targeted sync after storage activity and
// the token refresh after a 401 run on a helper task named for the container ("lp-ws-<id>",
// "lp-sh-<id>"), and the container's next wait or poll follows when that work has ended.
//
// The task ends when every container has ended: at its token's cancellation (open polls are
// abandoned at once, waits end; work on a helper task is waited for, and once the application
// ends none starts), when nobody is signed in, or when a refresh is rejected. Log target
// "kestro_desktop_lib::sync::long_poll". Runs on the calling thread; nothing fails towards the
// caller.
#pragma once

#include <memory>
#include <vector>

#include "app/app_handle.h"
#include "core/runtime/cancellation_token.h"
#include "state/last_activity.h"
#include "sync/nodes/container_kind.h"

namespace kestro::sync {

void run_long_polls(const app::AppHandle& app, std::vector<ContainerKind> containers,
                    const std::shared_ptr<state::LastActivityMap>& last_activity,
                    const runtime::CancellationToken& token);

}  // namespace kestro::sync
