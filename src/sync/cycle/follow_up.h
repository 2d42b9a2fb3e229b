// The sync timer's work: one sync cycle, then the cycles that make the mirror whole.
//
// A cycle that leaves the mirror incomplete (a list or a folder listing failed, or a sign-in
// that could not be renewed: `ContainerState::is_mirror_incomplete`) is followed by another
// after a pause that grows from `kFirstFollowUp`, doubling, to `kLongestFollowUp`, until a
// cycle lists the whole account; the timer's own 30-minute schedule would otherwise leave the
// folders of a failed listing empty for that long. A cycle that began without the
// "initial_sync_complete" marker (a first mirror, or one a restart began again) is followed
// once more by a cycle after `kFirstFollowUp` when it completed: what changed at the service
// while it ran, in folders it had listed already, is then taken in even where no event
// told of it.
//
// The follow-ups stop when the application shuts down (the pause ends at once), when sync is
// paused or nobody is signed in any more. INFO "Mirror incomplete, syncing again" (`delay_s`)
// and "First mirror complete, syncing once more" (`delay_s`) announce a follow-up once the
// cycle before it has ended, post-sync steps included; INFO "Mirror whole, no follow-up due"
// ends a work whose last cycle left the mirror whole and confirmed (and only such a work: one
// stopped with a follow-up still due ends without it). Target "kestro_desktop_lib::sync".
// Threads: the caller's (the timer's task), which it blocks throughout.
#pragma once

#include <chrono>

#include "app/app_handle.h"
#include "sync/cycle/sync_cycle.h"

namespace kestro::sync {

inline constexpr std::chrono::seconds kFirstFollowUp{15};
inline constexpr std::chrono::seconds kLongestFollowUp{300};

void run_sync_cycle_until_whole(const app::AppHandle& app, const SyncCycleServices& services);

}  // namespace kestro::sync
