// The start of the long-lived background tasks: the connectivity monitor, then the mutation
// processor, then the upload processor.
//
// `start_background_processors_once` runs the start once per application (the handle's
// run-once guard; the process has one application): later calls, also concurrent ones, start
// nothing and log nothing. The two wake-up notifiers are made here and the upload one is stored
// in the state record. The processors' loops are the handle's hooks (a missing hook starts
// nothing); every task runs until the application's shutdown token is cancelled. The
// connectivity monitor emits "sync-status-changed" on every change of state.
//
// Log target "kestro_desktop_lib". Threads: any thread. Failure: a task that cannot be started
// is logged at ERROR ("Failed to start background task", field `error`); the others still start.
#pragma once

#include <string_view>

#include "app/app_handle.h"

namespace kestro::session {

inline constexpr std::string_view kLibTarget = "kestro_desktop_lib";

// Batch size of the upload processor's passes.
inline constexpr std::size_t kUploadBatchSize = 4;

void start_background_processors_once(const app::AppHandle& app);

}  // namespace kestro::session
