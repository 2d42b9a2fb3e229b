/*
 * Builds the reads and writes on the workspaces table as statement objects; nothing is executed
 * here. Caller values reach a statement through `ValueList` or `bind`, beside column names fixed
 * in the code. The reads of joined workspaces share one test, `user_status` equal to
 * `kJoinedStatus`, and the ids that `select_stale_workspace_ids` yields are what
 * `delete_workspaces_by_ids` takes.
 */
#include "db/statements/workspaces.h"

#include "db/sql/bind.h"
#include "db/sql/value_list.h"
#include "db/statements/common.h"

namespace kestro::db {
namespace {
constexpr const Table& workspaces = kWorkspacesTable;
}  // namespace

Insert upsert_workspace(const WorkspaceRecord& w) {
  ValueList v;
  // A field added to `WorkspaceRecord` is stored only once it has a line here, and the full-row
  // reads return it only once `kWorkspaceColumns` lists it.
  v.text("workspace_id", w.workspace_id)
      .text("refreshed", w.refreshed)
      .optional_text("accent_color", w.accent_color)
      .optional_boolean("closed", w.closed)
      .optional_boolean("archived", w.archived)
      .optional_text("description", w.description)
      .text("folder_name", w.folder_name)
      .optional_boolean("locked", w.locked)
      .optional_text("logo", w.logo)
      .text("name", w.name)
      .text("perm_join", w.perm_join)
      .text("perm_member_manage", w.perm_member_manage)
      .optional_int64("platform", w.platform)
      .optional_int64("storage", w.storage)
      .boolean("intelligence", w.intelligence)
      .optional_boolean("suspended", w.suspended)
      .optional_text("user_status", w.user_status)
      .optional_text("owner_defined", w.owner_defined)
      .optional_text("created", w.created)
      .optional_text("updated", w.updated)
      .optional_text("org_domain", w.org_domain);
  // `workspace_id` is the conflict key: a record whose id is already present updates that row
  // instead of adding a second one.
  return workspaces.upsert(std::move(v), "workspace_id");
}

Select select_stale_workspace_ids(std::string_view cutoff) {
  // The comparison is on text and strict: a row refreshed exactly at the cutoff is not selected.
  // Mixed time forms would break it, since `+00:00` sorts before `Z` for the same instant.
  return workspaces.select({"workspace_id"}).where(workspaces.lt("refreshed", bind::text(cutoff)));
}

Delete delete_workspaces_by_ids(std::span<const std::string> workspace_ids) {
  return workspaces.delete_where(workspaces.in("workspace_id", bind::texts(workspace_ids)));
}

Update update_workspace_last_sync_activity(std::string_view last_sync_activity,
                                           std::string_view workspace_id) {
  // An id with no row changes nothing; this never inserts.
  return workspaces.update()
      .set("last_sync_activity", bind::text(last_sync_activity))
      .where(workspaces.eq("workspace_id", bind::text(workspace_id)));
}

Select select_workspace_last_sync_activity() {
  return workspaces.select({"workspace_id", "last_sync_activity"})
      .where(workspaces.eq("user_status", bind::text(kJoinedStatus)));
}

Select select_workspace_ids_with_status() {
  return workspaces.select({"workspace_id"})
      .where(workspaces.eq("user_status", bind::text(kJoinedStatus)));
}

Select select_org_workspaces_with_status(std::string_view org_domain) {
  // A row whose `org_domain` is null matches no domain, as SQL equality with null is not true.
  return workspaces.select(kWorkspaceColumns)
      .where(all_of(workspaces.eq("org_domain", bind::text(org_domain)),
                    workspaces.eq("user_status", bind::text(kJoinedStatus))));
}

Select select_workspace_org_domains() { return workspaces.select({"workspace_id", "org_domain"}); }

Select select_all_workspaces() { return workspaces.select(kWorkspaceColumns); }

Select select_workspace_by_id(std::string_view workspace_id) {
  return workspaces.select(kWorkspaceColumns)
      .where(workspaces.eq("workspace_id", bind::text(workspace_id)))
      .limit(1);
}

Select select_workspace_org_domain_and_name(std::string_view workspace_id) {
  return workspaces.select({"org_domain", "name"})
      .where(workspaces.eq("workspace_id", bind::text(workspace_id)))
      .limit(1);
}

}  // namespace kestro::db
