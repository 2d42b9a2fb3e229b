// Building the `AppContext` at process start on a dedicated thread with an 8 MiB stack.
//
// `build_context_on_thread` is that thread's body. `build_context_on_dedicated_thread` starts
// the thread, waits for it and hands the context (or the build's error) to the caller; only
// the starting thread and the builder touch the descriptor, one after the other.
// `app_context_or_exit` is what the process entry uses: when the thread cannot be created it
// stops with "unable to create thread with 8MiB stack"; when the build fails it writes the
// error (naming the setting or value) and then the fixed line
// "The generated context panicked during creation" to standard error and exits with status
// 101.
#pragma once

#include <cstddef>
#include <variant>

#include "config/app_context.h"
#include "core/error/error.h"

namespace kestro::config {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;  // 8,388,608 bytes
inline constexpr int kContextPanicExitStatus = 101;
inline constexpr const char* kThreadPanicText = "unable to create thread with 8MiB stack";
inline constexpr const char* kContextPanicText = "The generated context panicked during creation";

Result<AppContext> build_context_on_thread(FrontendAssetTable assets);

// Why no context came back.
struct ContextThreadNotStarted {
  Error error;
};
struct ContextBuildFailed {
  Error error;
};
using ContextOutcome = std::variant<AppContext, ContextThreadNotStarted, ContextBuildFailed>;

ContextOutcome build_context_on_dedicated_thread(FrontendAssetTable assets);

// The context, or the process ends as described above.
AppContext app_context_or_exit(FrontendAssetTable assets);

}  // namespace kestro::config
