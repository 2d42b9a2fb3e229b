#include "sync/cycle/list_phase.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/log/span.h"
#include "core/runtime/thread.h"
#include "sync/lists/container_sweep.h"
#include "sync/lists/org_sweep.h"
#include "sync/log_targets.h"

namespace kestro::sync {
namespace {

using StepFunction = ListStepResult (*)(const api::ApiClient&, std::string_view, db::Connection&,
                                        const time::Clock&, const runtime::CancellationToken&);

struct ListStep {
  std::string_view thread_name;
  std::string_view no_pool_message;
  StepFunction run;
};

constexpr ListStep kOrgStep{"sync-orgs", "Database pool not initialized \u2014 skipping org sync",
                            &sync_orgs};
constexpr ListStep kWorkspaceStep{"sync-workspaces",
                                  "Database pool not initialized \u2014 skipping workspace sync",
                                  &sync_workspaces};
constexpr std::string_view kShareNoPoolMessage =
    "Database pool not initialized \u2014 skipping share sync";

// Runs inside the caller's span: a step's own thread opens one first, the cycle's thread
// already holds it.
ListStepResult run_step(const ListStep& step, const app::AppHandle& app,
                        std::string_view access_token) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_ERROR(kSyncTarget, step.no_pool_message);
    return ListStepResult{.failure = std::string(step.no_pool_message)};
  }
  return step.run(app.api(), access_token, connection->get(), app.clock(), app.shutdown_token());
}

// A step on a thread of its own; `result` is written by that thread and read after the join.
// `finish` joins the thread, or runs the step on the calling thread when it could not start;
// later calls do nothing.
struct BackgroundStep {
  const ListStep* step;
  ListStepResult* result;
  std::optional<runtime::Thread> thread;
  bool finished = false;

  void finish(const app::AppHandle& app, std::string_view access_token) {
    if (finished) return;
    finished = true;
    if (thread) {
      thread->join();
    } else {
      *result = run_step(*step, app, access_token);
    }
  }
};

// The share step on the cycle's thread. Its list is fetched at the same time as the other
// lists, but the rows are written only after the workspace step has ended: the shares inside
// joined workspaces are left out against the workspaces this cycle stored, so on a fresh
// database such a share is never stored, walked, and then swept and reported deleted.
ListStepResult run_share_step(const app::AppHandle& app, std::string_view access_token,
                              BackgroundStep& workspace_step) {
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_ERROR(kSyncTarget, kShareNoPoolMessage);
    return ListStepResult{.failure = std::string(kShareNoPoolMessage)};
  }
  Result<std::vector<api::ShareDetails>> shares =
      fetch_shares(app.api(), access_token, app.shutdown_token());
  if (!shares) return failed_list_step("Failed to fetch shares", shares.error());
  workspace_step.finish(app, access_token);
  return store_shares(*shares, connection->get(), app.clock());
}

}  // namespace

ListPhaseResults run_list_steps(const app::AppHandle& app, std::string_view access_token) {
  ListPhaseResults results;
  const std::string token(access_token);
  BackgroundStep orgs{&kOrgStep, &results.orgs, std::nullopt};
  BackgroundStep workspaces{&kWorkspaceStep, &results.workspaces, std::nullopt};
  for (BackgroundStep* entry : {&orgs, &workspaces}) {
    const ListStep* step = entry->step;
    ListStepResult* out = entry->result;
    Result<runtime::Thread> thread = runtime::spawn(
        runtime::ThreadOptions{std::string(step->thread_name), 0}, [step, out, &app, &token] {
          log::Span span(log::Level::Info, kSyncTarget, "sync_logged_in_user");
          *out = run_step(*step, app, token);
        });
    if (thread) {
      entry->thread.emplace(std::move(*thread));
    } else {
      KESTRO_LOG_WARN(kSyncTarget, "List step thread could not start, running it in turn",
                      log::field("step", step->thread_name), log::field("error", thread.error()));
    }
  }
  results.shares = run_share_step(app, token, workspaces);
  workspaces.finish(app, token);
  orgs.finish(app, token);
  return results;
}

void sweep_after_list_steps(db::Connection& connection, std::string_view sweep_cutoff,
                            const ListPhaseResults& results) {
  if (results.orgs.succeeded) {
    sweep_stale_orgs(connection, sweep_cutoff, results.orgs.failed_ids);
  }
  if (results.workspaces.succeeded) {
    const std::vector<std::string> stale =
        query_stale_workspace_ids(connection, sweep_cutoff, results.workspaces.failed_ids);
    sweep_stale_workspaces(connection, stale);
  }
  if (results.shares.succeeded) {
    const std::vector<std::string> stale =
        query_stale_share_ids(connection, sweep_cutoff, results.shares.failed_ids);
    sweep_stale_shares(connection, stale);
  }
}

}  // namespace kestro::sync
