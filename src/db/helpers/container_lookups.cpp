/*
 * Each lookup hands a select statement and the matching row decoder to load_first_record; to get
 * from a workspace identifier to its organisation, call load_workspace_by_id first and pass its
 * row on.
 */
#include "db/helpers/container_lookups.h"

#include "db/records/load.h"
#include "db/statements/orgs.h"
#include "db/statements/workspaces.h"

namespace kestro::db {

Result<WorkspaceRow> load_workspace_by_id(Connection& connection, std::string_view workspace_id) {
  return load_first_record(connection, select_workspace_by_id(workspace_id), decode_workspace_row);
}

Result<OrgRow> load_org_for_workspace(const WorkspaceRow& workspace, Connection& connection) {
  if (!workspace.org_domain) return fail("No org domain on workspace");
  return load_first_record(connection, select_org_by_domain(*workspace.org_domain), decode_org_row);
}

}  // namespace kestro::db
