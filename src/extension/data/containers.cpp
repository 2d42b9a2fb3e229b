/*
 * Pairs prepared selects with the decoder of their row type and runs them on the caller's
 * connection, keeping no state. Lists go through load_all_records and single rows through
 * load_first_record, so a select and its decoder have to change together. org_is_visible is the
 * exception: it reads a bare value and folds errors into false.
 */
#include "extension/data/containers.h"

#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/orgs.h"
#include "db/statements/shares.h"
#include "db/statements/workspaces.h"

namespace kestro::extension {

Result<std::vector<db::OrgRow>> collect_org_rows(db::Connection& connection,
                                                 const db::Select& statement) {
  return db::load_all_records(connection, statement, db::decode_org_row);
}

Result<std::vector<db::OrgRow>> visible_orgs(db::Connection& connection) {
  return collect_org_rows(connection, db::select_visible_orgs());
}

Result<db::OrgRow> from_org_id(db::Connection& connection, std::string_view org_id) {
  return db::load_first_record(connection, db::select_org_by_id(org_id), db::decode_org_row);
}

bool org_is_visible(db::Connection& connection, std::string_view org_id) {
  auto row = db::load_first(connection, db::select_org_visible(org_id));
  if (!row || !*row || (*row)->empty()) return false;
  // The outer optional layer tells an error from a result, the inner one a missing row. Only a
  // non-zero integer in the first column means visible; NULL or text gives a null pointer here and
  // so false.
  const auto* value = std::get_if<std::int64_t>(&(**row)[0]);
  return value != nullptr && *value != 0;
}

Result<db::OrgRow> org_from_domain(db::Connection& connection, std::string_view domain) {
  return db::load_first_record(connection, db::select_org_by_domain(domain), db::decode_org_row);
}

// Workspaces are matched by the organisation's domain, not its identifier.
Result<std::vector<db::WorkspaceRow>> get_workspaces(const db::OrgRow& org,
                                                     db::Connection& connection) {
  return db::load_all_records(connection, db::select_org_workspaces_with_status(org.domain),
                              db::decode_workspace_row);
}

Result<std::vector<db::ShareRow>> external_shares(db::Connection& connection) {
  return db::load_all_records(connection, db::select_shares_with_status(), db::decode_share_row);
}

Result<db::ShareRow> from_share_id(db::Connection& connection, std::string_view share_id) {
  return db::load_first_record(connection, db::select_share_by_id(share_id), db::decode_share_row);
}

}  // namespace kestro::extension
