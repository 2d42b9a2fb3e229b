/*
 * Mirrors the service's organisation list into the database. The list is fetched before the
 * transaction begins, so the write lock is not held during the request. Each organisation is then
 * upserted with the same stamp, and one commit makes the rows visible together. An empty list also
 * commits and counts as a success.
 */
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/time/format.h"
#include "db/sql/run.h"
#include "db/sqlite/transaction.h"
#include "db/statements/orgs.h"
#include "kestro/api/org/org.h"
#include "sync/lists/list_steps.h"
#include "sync/lists/sync_api.h"
#include "sync/lists/transaction_errors.h"
#include "sync/log_targets.h"

namespace kestro::sync {

ListStepResult sync_orgs(const api::ApiClient& api, std::string_view access_token,
                         db::Connection& connection, const time::Clock& clock,
                         const runtime::CancellationToken& cancel) {
  Result<std::vector<api::Organization>> orgs = fetch_org_list(api, access_token, cancel);
  if (!orgs) {
    KESTRO_LOG_WARN(kOrgSyncTarget, "Failed to fetch orgs", log::field("error", orgs.error()));
    return failed_list_step("Failed to fetch orgs", orgs.error());
  }
  const std::size_t count = orgs->size();
  // Taken once, so that rows of the same list cannot differ in their stamp.
  const std::string refreshed = time::format_rfc3339(clock.utc_now());

  ListStepResult result;
  Result<db::ImmediateTransaction> transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction) {
    const Error error = begin_transaction_error(transaction.error());
    KESTRO_LOG_ERROR(kOrgSyncTarget, "Failed to store organizations", log::field("error", error));
    result = failed_list_step("Failed to store organizations", error);
  } else {
    for (const api::Organization& org : *orgs) {
      Result<std::int64_t> written =
          db::execute(connection, db::upsert_org(api::org_record(org, refreshed)));
      // A failed row does not end the loop: of five organisations with one bad row, four are
      // committed and the step succeeds with one entry in failed_ids.
      if (!written) {
        KESTRO_LOG_ERROR(kOrgSyncTarget, "Failed to insert/update org",
                         log::field("org_id", org.id), log::field("error", written.error()));
        result.failed_ids.push_back(org.id);
      }
    }
    if (Status committed = transaction->commit(); !committed) {
      // Nothing of this list is stored; a failing rollback leaves the same outcome.
      if (transaction->active()) (void)transaction->rollback();
      const Error error = commit_transaction_error(committed.error());
      KESTRO_LOG_ERROR(kOrgSyncTarget, "Failed to store organizations", log::field("error", error));
      // Replaces the whole result, including any failed_ids gathered above, because after a failed
      // commit no row of this list counts as written.
      result = failed_list_step("Failed to store organizations", error);
    } else {
      result.succeeded = true;
    }
  }
  KESTRO_LOG_DEBUG(kOrgSyncTarget, "Synced organizations", log::field("count", count));
  return result;
}

}  // namespace kestro::sync
