// The extension's reads of the containers at the top of its tree: organisations, the joined
// workspaces of an organisation, the joined shares, one share. Read only; `kestro-desktop`
// writes these rows during its sync.
//
// Each runs synchronously on the caller's connection and logs nothing. Failures: SQLite's
// errors and decoding errors; single-row lookups fail with "Record not found" (typed cause
// `db::RowNotFound`); list loads give every row or the first error, never part of the rows.
// `org_is_visible` answers false on every failure. A workspace by its identifier and a
// workspace's organisation come from db/helpers/container_lookups.h.
#pragma once

#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "db/records/org_row.h"
#include "db/records/share_row.h"
#include "db/records/workspace_row.h"
#include "db/sql/select.h"
#include "db/sqlite/connection.h"

namespace kestro::extension {

// The rows of a select of every orgs column, decoded.
Result<std::vector<db::OrgRow>> collect_org_rows(db::Connection& connection,
                                                 const db::Select& statement);
Result<std::vector<db::OrgRow>> visible_orgs(db::Connection& connection);
Result<db::OrgRow> from_org_id(db::Connection& connection, std::string_view org_id);
bool org_is_visible(db::Connection& connection, std::string_view org_id);
Result<db::OrgRow> org_from_domain(db::Connection& connection, std::string_view domain);
// The joined workspaces whose org_domain is the organisation's domain.
Result<std::vector<db::WorkspaceRow>> get_workspaces(const db::OrgRow& org,
                                                     db::Connection& connection);
// Every joined share, whatever its organisation's visibility.
Result<std::vector<db::ShareRow>> external_shares(db::Connection& connection);
Result<db::ShareRow> from_share_id(db::Connection& connection, std::string_view share_id);

}  // namespace kestro::extension
