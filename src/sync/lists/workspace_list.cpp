/*
 * Fetches the account's workspaces and upserts one row for each. A failed fetch is logged and ends
 * the step before any write, whereas a failed upsert is logged, recorded by id, and followed by
 * the next workspace. No workspace is filtered out here.
 */
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/time/format.h"
#include "db/sql/run.h"
#include "db/statements/workspaces.h"
#include "kestro/api/workspace/workspace.h"
#include "sync/lists/list_steps.h"
#include "sync/lists/sync_api.h"
#include "sync/log_targets.h"

namespace kestro::sync {

ListStepResult sync_workspaces(const api::ApiClient& api, std::string_view access_token,
                               db::Connection& connection, const time::Clock& clock,
                               const runtime::CancellationToken& cancel) {
  Result<std::vector<api::WorkspaceDetails>> workspaces =
      fetch_workspace_list(api, access_token, cancel);
  if (!workspaces) {
    KESTRO_LOG_WARN(kWorkspaceSyncTarget, "Failed to fetch workspaces",
                    log::field("error", workspaces.error()));
    return failed_list_step("Failed to fetch workspaces", workspaces.error());
  }
  const std::size_t count = workspaces->size();
  // Read once before the loop, so every row of this pass gets the same refresh stamp.
  const std::string refreshed = time::format_rfc3339(clock.utc_now());

  // Reports that the list was fetched and walked. With three workspaces and one failed upsert,
  // succeeded is still true and failed_ids holds one id.
  ListStepResult result{.succeeded = true};
  for (const api::WorkspaceDetails& workspace : *workspaces) {
    Result<std::int64_t> written =
        db::execute(connection, db::upsert_workspace(api::workspace_record(workspace, refreshed)));
    if (!written) {
      KESTRO_LOG_ERROR(kWorkspaceSyncTarget, "Failed to insert/update workspace",
                       log::field("workspace_id", workspace.id),
                       log::field("error", written.error()));
      result.failed_ids.push_back(workspace.id);
    }
  }
  KESTRO_LOG_DEBUG(kWorkspaceSyncTarget, "Synced workspaces", log::field("count", count));
  return result;
}

}  // namespace kestro::sync
