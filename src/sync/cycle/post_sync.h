// The post-sync steps of a full sync cycle, after "sync-complete": the credit usage, the
// "initial_sync_complete" marker, the File Provider signal, the folder icons on a task of
// their own, the last-activity map seeded from the cycle's stamp, fresh long polls, and the
// events poll restarted from the cycle's stamp with a fresh token.
//
// Renewing a poll token cancels the one it replaces (AppState), so no poll task of an earlier
// start is left running where nothing could stop it.
//
// Threads: the cycle's; it blocks for the credit requests and the database reads, not for the
// icons or the polls. Never fails: every step logs its own failures and the next one runs.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "db/sqlite/connection.h"
#include "sync/cycle/sync_cycle.h"

namespace kestro::sync {

void run_post_sync_steps(const app::AppHandle& app, const SyncCycleServices& services,
                         db::Connection& connection, std::string_view cycle_stamp);

// Starts the folder-icon attempts on a detached task of the application; a task that cannot
// start is logged at WARN and the icons wait for the next cycle.
void start_folder_icon_task(const app::AppHandle& app, const SyncCycleServices& services);

}  // namespace kestro::sync
