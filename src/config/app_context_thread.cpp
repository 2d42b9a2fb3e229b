/*
 * Runs the context build on a thread of its own and sorts the result into a ContextOutcome, which
 * app_context_or_exit turns into a context or the end of the process. The result is read only
 * after the join, so the shared optional needs no lock.
 */
#include "config/app_context_thread.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/runtime/thread.h"

namespace kestro::config {

Result<AppContext> build_context_on_thread(FrontendAssetTable assets) {
  return build_app_context(assets);
}

ContextOutcome build_context_on_dedicated_thread(FrontendAssetTable assets) {
  std::optional<Result<AppContext>> built;
  // The body captures built and assets by reference, so this function must not return before the
  // thread is joined.
  auto thread = runtime::spawn({"app-context", kContextThreadStackSize},
                               [&] { built.emplace(build_context_on_thread(assets)); });
  if (!thread) return ContextThreadNotStarted{std::move(thread).error()};
  thread->join();
  if (!built) {
    // The body ended with an exception (the task failure sink has reported it).
    return ContextBuildFailed{Error("the context build ended without a result")};
  }
  if (!*built) return ContextBuildFailed{std::move(*built).error()};
  // The first star unwraps the optional, the second the Result; both were checked above.
  return std::move(**built);
}

AppContext app_context_or_exit(FrontendAssetTable assets) {
  ContextOutcome outcome = build_context_on_dedicated_thread(assets);
  if (auto* context = std::get_if<AppContext>(&outcome)) return std::move(*context);
  if (auto* not_started = std::get_if<ContextThreadNotStarted>(&outcome)) {
    fmt::print(stderr, "{}: {:#}\n", kThreadPanicText, not_started->error);
  } else {
    fmt::print(stderr, "{:#}\n{}\n", std::get<ContextBuildFailed>(outcome).error,
               kContextPanicText);
  }
  std::fflush(stderr);
  std::exit(kContextPanicExitStatus);
}

}  // namespace kestro::config
