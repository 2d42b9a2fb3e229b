// What a node sync's outcome says of the local mirror of its container: whole (the walk listed
// every folder), incomplete (a listing failed, or the sign-in could not be renewed: the next
// sync must list the container again), or neither for a container its billing state blocks
// (no listing can be made until that is settled).
//
// `note_mirror_completeness` records it in the container state (`set_mirror_incomplete`),
// where the sync status, the "initial_sync_complete" marker and the follow-up cycles read it.
// Any thread.
#pragma once

#include "app/app_handle.h"
#include "state/container_state.h"
#include "sync/nodes/container_kind.h"
#include "sync/nodes/node_sync.h"

namespace kestro::sync {

state::ContainerKey container_key(const ContainerKind& container);

void note_mirror_completeness(const app::AppHandle& app, const ContainerKind& container,
                              const NodeSyncOutcome& outcome);

}  // namespace kestro::sync
