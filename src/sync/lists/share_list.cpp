/*
 * Brings the account's shares from the service into the local database in two steps, a fetch and
 * then one upsert per share. sync_shares runs both in order and returns before touching the
 * database when the fetch fails. Shares whose parent workspace is already joined get no upsert. A
 * failed write does not end the loop: its share id is collected in the result and the next share
 * follows.
 */
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/time/format.h"
#include "kestro/api/share/share.h"
#include "kestro/api/share/share_row.h"
#include "sync/lists/joined_ids.h"
#include "sync/lists/list_steps.h"
#include "sync/lists/sync_api.h"
#include "sync/log_targets.h"

namespace kestro::sync {

Result<std::vector<api::ShareDetails>> fetch_shares(const api::ApiClient& api,
                                                    std::string_view access_token,
                                                    const runtime::CancellationToken& cancel) {
  Result<std::vector<api::ShareDetails>> shares = fetch_share_list(api, access_token, cancel);
  if (!shares) {
    KESTRO_LOG_WARN(kShareSyncTarget, "Failed to fetch shares",
                    log::field("error", shares.error()));
  }
  return shares;
}

ListStepResult store_shares(const std::vector<api::ShareDetails>& shares,
                            db::Connection& connection, const time::Clock& clock) {
  // Taken from the fetched list, so the number logged at the end includes shares that were skipped
  // or failed to write.
  const std::size_t count = shares.size();

  // Deliberately without a log line: an unreadable set only means that no share is skipped.
  std::vector<std::string> joined_workspaces =
      load_joined_workspace_ids(connection).value_or(std::vector<std::string>{});
  // The binary search below gives correct answers only on a sorted range.
  std::sort(joined_workspaces.begin(), joined_workspaces.end());
  // A share without a parent workspace is never skipped. With joined workspaces "a" and "c", a
  // share under "c" is skipped, while one under "b" is written.
  const auto under_joined_workspace = [&](const api::ShareDetails& share) {
    return share.parent_workspace &&
           std::binary_search(joined_workspaces.begin(), joined_workspaces.end(),
                              *share.parent_workspace);
  };

  // The clock is read once, so all rows of one pass carry the same stamp.
  const std::string refreshed = time::format_rfc3339(clock.utc_now());
  // Stays true even when upserts fail; single failures show only in failed_ids.
  ListStepResult result{.succeeded = true};
  for (const api::ShareDetails& share : shares) {
    if (under_joined_workspace(share)) continue;
    // The settings records always have a JSON form, so every share reaches its upsert; the
    // password is not part of the row at all.
    Result<std::int64_t> written =
        api::upsert_share(connection, api::new_share_row(share, refreshed));
    if (!written) {
      KESTRO_LOG_ERROR(kShareSyncTarget, "Failed to insert/update share",
                       log::field("share_id", share.id), log::field("error", written.error()));
      result.failed_ids.push_back(share.id);
    }
  }
  KESTRO_LOG_DEBUG(kShareSyncTarget, "Synced shares", log::field("count", count));
  return result;
}

ListStepResult sync_shares(const api::ApiClient& api, std::string_view access_token,
                           db::Connection& connection, const time::Clock& clock,
                           const runtime::CancellationToken& cancel) {
  Result<std::vector<api::ShareDetails>> shares = fetch_shares(api, access_token, cancel);
  if (!shares) return failed_list_step("Failed to fetch shares", shares.error());
  return store_shares(*shares, connection, clock);
}

}  // namespace kestro::sync
