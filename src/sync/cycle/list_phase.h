// The list phase of a sync cycle: the organisation, workspace and share list steps run at the
// same time, each on a pooled connection of its own, and the stale sweeps that follow them.
//
// `run_list_steps` runs the organisation and workspace steps on threads of their own and the
// share step on the caller's thread, and returns when all three have ended. The share list is
// fetched beside the others, but its rows are written only once the workspace step has ended,
// so that the shares inside the workspaces this cycle stored as joined are left out. A step
// that finds no pool logs ERROR "Database pool not initialized — skipping org sync"
// (workspace, share) and counts as failed. A step whose thread cannot be started runs on the
// caller's thread instead (late, not lost; the workspace step before the shares are written).
// Each step's own thread opens the cycle's span "sync_logged_in_user" of its own, as spans
// belong to the thread that made them; on the caller's thread the cycle's span is already
// open, so every step's events carry it once.
//
// `sweep_after_list_steps` sweeps only what a successful step no longer listed: the
// organisations, then the workspaces, then the shares, each against the cycle's cut-off and
// each keeping the rows that step named as not written (`ListStepResult::failed_ids`).
//
// Nothing fails towards the caller; the steps and sweeps log their own failures. Threads: the
// cycle's; both calls block it.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "db/sqlite/connection.h"
#include "sync/lists/list_steps.h"

namespace kestro::sync {

struct ListPhaseResults {
  ListStepResult orgs;
  ListStepResult workspaces;
  ListStepResult shares;
};

ListPhaseResults run_list_steps(const app::AppHandle& app, std::string_view access_token);

void sweep_after_list_steps(db::Connection& connection, std::string_view sweep_cutoff,
                            const ListPhaseResults& results);

}  // namespace kestro::sync
