// The sync cycle: one complete pass over everything the signed-in account can reach.
//
// `run_sync_cycle` is the entry of the sync timer and of the manual trigger. It is skipped,
// with a DEBUG line and nothing else, while the user has paused sync (tested first) or while
// nobody is signed in; otherwise it runs `sync_logged_in_user`.
//
// `sync_logged_in_user` first claims the in-progress mark (`SyncGuard`); a cycle that finds a
// cycle running is skipped with DEBUG "Skipping sync - already in progress" and touches
// nothing, so two cycles never overlap and the first to end cannot clear the mark under the
// other. Then, in order: the long polls and the events poll are cancelled; the cycle's stamp
// (database form) is taken; "sync-status-changed" is emitted; the sweep cut-off (offset form,
// read after the stamp so that every row this cycle writes sorts after it) is taken; the three
// list steps run at once; the stale sweeps of the successful steps, the container hierarchy
// and the paused organisations are done on one connection; every allowed joined container is
// node-synced; on a fresh connection the results are applied and the organisation visibility
// reconciled; "Sync cycle completed" (`duration_ms`) is logged and "sync-complete" emitted
// (payload null, or the cycle's first failure as text: a list step's, else the node syncs');
// then the post-sync steps (post_sync.h) run. A cycle that finds no pool after the list steps
// or after the node syncs ends there (ERROR "Database pool not initialized — skipping sync" /
// "... skipping post-sync"), with the polls left stopped and no "sync-complete". On every way
// out the guard clears the mark and emits "sync-status-changed" again.
//
// `SyncCycleServices` carries what the cycle needs beyond the handle: the folder-icon backend
// and its retry delays (the assembly chooses the backend; tests shorten the delays).
//
// Log target "kestro_desktop_lib::sync"; the cycle runs in the INFO span
// "sync_logged_in_user". Threads: the caller's thread, which the cycle blocks to its end; the
// list steps and node syncs run on worker threads it waits for, and the folder icons, long
// polls and events poll on detached tasks it starts and does not wait for. Never fails: each
// step logs and handles its own failures, and the cycle goes on with its next step.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string_view>

#include "app/app_handle.h"
#include "authorization/stored_auth.h"
#include "platform/fileprovider/folder_icons.h"
#include "state/app_state.h"
#include "sync/cycle/sync_guard.h"

namespace kestro::sync {

inline constexpr std::string_view kSyncCompleteEvent = "sync-complete";

struct SyncCycleServices {
  // None: the icon thread still runs its attempts, but sets no icon.
  std::shared_ptr<platform::fileprovider::FolderIconSetter> icon_setter;
  std::array<std::chrono::milliseconds, 3> icon_retry_delays{
      std::chrono::seconds(3), std::chrono::seconds(8), std::chrono::seconds(15)};
};

void run_sync_cycle(const app::AppHandle& app, const SyncCycleServices& services);

// `run_sync_cycle` for a caller that has raised the in-progress mark itself (the manual
// trigger): the cycle takes the mark over instead of claiming it, and clears it on every way
// out, also when it is skipped (paused, not signed in).
void run_claimed_sync_cycle(const app::AppHandle& app, const SyncCycleServices& services);

void sync_logged_in_user(const app::AppHandle& app, state::AppState& state,
                         const authorization::StoredAuth& auth, const SyncCycleServices& services);
// The same cycle under a guard its caller holds already.
void sync_logged_in_user(const app::AppHandle& app, state::AppState& state,
                         const authorization::StoredAuth& auth, const SyncCycleServices& services,
                         SyncGuard guard);

}  // namespace kestro::sync
