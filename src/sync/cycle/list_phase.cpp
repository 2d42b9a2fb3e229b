#include "sync/cycle/list_phase.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/log/span.h"
#include "core/runtime/thread.h"
#include "sync/lists/container_sweep.h"
#include "sync/log_targets.h"
#include "sync/lists/org_sweep.h"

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
constexpr ListStep kShareStep{
    "sync-shares", "Database pool not initialized \u2014 skipping share sync", &sync_shares};

ListStepResult run_step(const ListStep& step, const app::AppHandle& app,
                        std::string_view access_token) {
  log::Span span(log::Level::Info, kSyncTarget, "sync_logged_in_user");
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_ERROR(kSyncTarget, step.no_pool_message);
    return {};
  }
  return step.run(app.api(), access_token, connection->get(), app.clock(), app.shutdown_token());
}

// A step on a thread of its own; `result` is written by that thread and read after the join.
struct BackgroundStep {
  const ListStep* step;
  ListStepResult* result;
  std::optional<runtime::Thread> thread;
};

}  // namespace

ListPhaseResults run_list_steps(const app::AppHandle& app, std::string_view access_token) {
  ListPhaseResults results;
  const std::string token(access_token);
  std::array<BackgroundStep, 2> background{
      BackgroundStep{&kOrgStep, &results.orgs, std::nullopt},
      BackgroundStep{&kWorkspaceStep, &results.workspaces, std::nullopt}};
  for (BackgroundStep& entry : background) {
    const ListStep* step = entry.step;
    ListStepResult* out = entry.result;
    Result<runtime::Thread> thread =
        runtime::spawn(runtime::ThreadOptions{std::string(step->thread_name), 0},
                       [step, out, &app, &token] { *out = run_step(*step, app, token); });
    if (thread) {
      entry.thread.emplace(std::move(*thread));
    } else {
      KESTRO_LOG_WARN(kSyncTarget, "List step thread could not start, running it in turn",
                      log::field("step", step->thread_name), log::field("error", thread.error()));
    }
  }
  results.shares = run_step(kShareStep, app, token);
  for (BackgroundStep& entry : background) {
    if (entry.thread) {
      entry.thread->join();
    } else {
      *entry.result = run_step(*entry.step, app, token);
    }
  }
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
