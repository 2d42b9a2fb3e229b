/*
 * Removes organisations that the latest list did not refresh, and separately brings the stored
 * visible flag in line with is_org_visible. The sweep is a single delete, while the reconciliation
 * loads the rows first and then updates only those that differ, each with its own statement.
 */
#include "sync/lists/org_sweep.h"

#include <cstdint>
#include <vector>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/org_row.h"
#include "db/sql/bind.h"
#include "db/sql/run.h"
#include "db/statements/orgs.h"
#include "sync/log_targets.h"

namespace kestro::sync {
namespace {

// Both conditions must hold for a delete: if a and b are older than the cutoff and keep names a,
// only b goes. An empty keep uses the plain statement, so no empty NOT IN list is built.
db::Delete delete_stale_orgs_keeping(std::string_view cutoff, std::span<const std::string> keep) {
  if (keep.empty()) return db::delete_stale_orgs(cutoff);
  const db::Table& t = db::kOrgsTable;
  return t.delete_where(db::all_of(t.lt("refreshed", db::bind::text(cutoff)),
                                   t.not_in("org_id", db::bind::texts(keep))));
}

}  // namespace

void sweep_stale_orgs(db::Connection& connection, std::string_view cutoff,
                      std::span<const std::string> keep) {
  Result<std::int64_t> deleted = db::execute(connection, delete_stale_orgs_keeping(cutoff, keep));
  if (!deleted) {
    KESTRO_LOG_ERROR(kOrgSyncTarget, "Failed to sweep stale orgs",
                     log::field("error", deleted.error()));
    return;
  }
  // A sweep that removed nothing is not logged.
  if (*deleted > 0) {
    KESTRO_LOG_INFO(kOrgSyncTarget, "Swept stale orgs", log::field("count", *deleted));
  }
}

bool is_org_visible(const state::ContainerState& /*container_state*/, std::string_view /*org_id*/) {
  // A status entry could only hide the organisation through a hide mark, and the container
  // state keeps none: with or without an entry the organisation is visible.
  return true;
}

void reconcile_org_visibility(const state::ContainerState& container_state,
                              db::Connection& connection) {
  Result<std::vector<db::OrgRow>> orgs =
      db::load_all_records(connection, db::select_all_orgs(), db::decode_org_row);
  if (!orgs) {
    KESTRO_LOG_ERROR(kOrgSyncTarget, "Failed to load orgs for visibility reconciliation",
                     log::field("error", orgs.error()));
    return;
  }
  for (const db::OrgRow& org : *orgs) {
    const bool visible = is_org_visible(container_state, org.org_id);
    // Rows that already agree cost neither a write nor a log line. As is_org_visible answers true,
    // the rows that get past this are those stored as hidden.
    if (visible == org.visible) continue;
    KESTRO_LOG_INFO(kOrgSyncTarget, "Reconciling org visibility", log::field("org_id", org.org_id),
                    log::field("visible", visible));
    Result<std::int64_t> updated =
        db::execute(connection, db::update_org_visible(visible, org.org_id));
    // The failure concerns this row alone, and the loop goes on with the next.
    if (!updated) {
      KESTRO_LOG_ERROR(kOrgSyncTarget, "Failed to reconcile org visibility",
                       log::field("org_id", org.org_id), log::field("error", updated.error()));
    }
  }
}

}  // namespace kestro::sync
