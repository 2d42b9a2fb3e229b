// The organisation sweep and the organisation visibility reconciliation of a sync cycle.
//
// `sweep_stale_orgs` deletes the `orgs` rows whose `refreshed` stamp sorts before the cutoff
// (the organisation step of this cycle did not write them), except those in `keep`: the
// organisations the step's `failed_ids` names were listed by the service but could not be
// rewritten, and deleting them would lose their local `visible` and `paused` flags for good.
// Only `orgs` rows go; the organisation's workspaces and shares leave through their own sweeps.
// It runs as a statement of its own, outside any transaction.
//
// `reconcile_org_visibility` makes each row's `visible` agree with the container state: an
// organisation is visible unless its status entry hides it. The container state has no hide
// marks (nothing in the system hides an organisation), so today this only turns `visible`
// back on where a row has it off.
//
// Neither fails towards the caller: failures are logged at ERROR (target
// "kestro_desktop_lib::sync::org") and the rows stay as they were, so the next cycle tries
// again. Both run on the caller's connection and thread; the container state's lock is held
// for one look-up at a time, never across a statement.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/sqlite/connection.h"
#include "state/container_state.h"

namespace kestro::sync {

void sweep_stale_orgs(db::Connection& connection, std::string_view cutoff,
                      std::span<const std::string> keep = {});

// Whether the organisation is shown at the extension's root.
bool is_org_visible(const state::ContainerState& container_state, std::string_view org_id);

void reconcile_org_visibility(const state::ContainerState& container_state,
                              db::Connection& connection);

}  // namespace kestro::sync
