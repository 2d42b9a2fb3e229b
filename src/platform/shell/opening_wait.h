// Waiting for the desktop's handler where a caller needs its outcome (a command that answers
// once the browser or the file manager was started): only on a worker thread, never on the
// main thread, whose window must not wait for a child process.
//
// `wait_for_opening(start, cancel)` calls `start` with a completion and blocks until that
// completion is called (its outcome is the answer) or `cancel` is cancelled ("The
// application is shutting down"). A completion called after that is ignored.
#pragma once

#include <functional>

#include "core/error/error.h"
#include "core/runtime/cancellation_token.h"
#include "platform/shell/runtime.h"

namespace kestro::shell {

Status wait_for_opening(const std::function<void(OpenDone)>& start,
                        const runtime::CancellationToken& cancel);

}  // namespace kestro::shell
