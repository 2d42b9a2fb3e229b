// Single-row lookups of a workspace and of the organisation it belongs to, for the
// folder-icon step and the upload processor.
//
// Both run synchronously on the caller's connection. Failures: SQLite's errors, "Record not
// found" (typed cause `RowNotFound`) when no row matches, and "No org domain on workspace"
// when the workspace names no organisation (then nothing is queried).
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "db/records/org_row.h"
#include "db/records/workspace_row.h"
#include "db/sqlite/connection.h"

namespace kestro::db {

Result<WorkspaceRow> load_workspace_by_id(Connection& connection, std::string_view workspace_id);

// The organisation whose `domain` is the workspace's `org_domain`.
Result<OrgRow> load_org_for_workspace(const WorkspaceRow& workspace, Connection& connection);

}  // namespace kestro::db
