// How the application assembly plugs the sync engine into the session: the SyncTimer's work
// becomes one sync cycle with its follow-ups (follow_up.h) and the CreditUsageTimer's work one
// credit-usage refresh.
//
// `install_sync_hooks` fills `SessionHooks::sync_cycle`, `SessionHooks::claimed_sync_cycle`
// (the manual trigger's cycle, which takes over the in-progress flag its caller raised),
// `SessionHooks::sync_container` (the targeted sync of one container) and
// `SessionHooks::sync_credit_usage` (before the handle is built from the hooks); the other
// slots are left as they are.
//
// Plain functions; the hooks they install may be called from any thread, several at a time
// (a cycle that finds another one running is skipped).
#pragma once

#include "app/session_hooks.h"
#include "sync/cycle/sync_cycle.h"

namespace kestro::sync {

void install_sync_hooks(app::SessionHooks& hooks, SyncCycleServices services);

}  // namespace kestro::sync
