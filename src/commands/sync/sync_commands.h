// Sync control and status: the manual trigger, the dashboard's status, pause and resume, and
// the cancellation of every queued upload.
//
// `trigger_sync` claims the in-progress flag (`AppState::claim_syncing`) before it hands the
// cycle to a task (so two triggers at once start one cycle; the cycle takes the claimed flag
// over and clears it when it ends or is skipped). `pause_sync` stops SyncTimer and moves the
// "active" uploads to "paused"; `resume_sync` moves them back to "active", wakes the upload
// processor, and starts SyncTimer only while a sign-in is present (a timer started without one
// would make the next sign-in fail on a running timer). Both emit "sync-status-changed".
//
// `cancel_all_uploads` deletes the rows of every cancellable upload (active, retrying, paused,
// failed) and removes each staged file, but only one whose resolved path lies inside an upload
// staging folder: a path from the database that points anywhere else is left and logged at
// WARN.
//
// Log target "kestro_desktop_lib::commands::sync". Threads: the commands run as tasks, also at
// the same time as each other, the sync cycle and the upload processor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/interface/command_spec.h"
#include "commands/sync/sync_status.h"
#include "db/sqlite/connection.h"
#include "jobs/upload/state.h"

namespace kestro::commands {

inline constexpr std::string_view kSyncCommandsTarget = "kestro_desktop_lib::commands::sync";
inline constexpr std::string_view kSyncStatusChanged = "sync-status-changed";

enum class ProgressLabel { kProcessing, kUploading };

// "processing" for Pending, Hashing and CreatingSession; "uploading" for Uploading and
// Completing; none for Completed and Failed; Retrying and Paused take their resumed state's.
std::optional<ProgressLabel> upload_progress_label(const upload::UploadState& state);

// The four counts of the active and retrying uploads; all zero when the statement fails.
Syncing count_upload_progress(db::Connection& connection);

SyncStatusState sync_status(const app::AppHandle& app);

Result<json::Value> trigger_sync_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> get_sync_status_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> pause_sync_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> resume_sync_command(const CommandContext& context, const CommandArgs&);
Result<json::Value> cancel_all_uploads_command(const CommandContext& context, const CommandArgs&);

}  // namespace kestro::commands
