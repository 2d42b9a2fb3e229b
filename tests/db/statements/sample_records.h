// Input records for the upserts and inserts, with every value or only the required ones.
#pragma once

#include <string>

#include "db/statements/activity_events.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/node_records.h"
#include "db/statements/orgs.h"
#include "db/statements/shares.h"
#include "db/statements/transfer_history.h"
#include "db/statements/workspaces.h"

namespace kestro::db::testing {

// Builds ready-made records for the database tests, with text derived from the id passed in
// wherever rows need telling apart. The full makers for orgs, workspaces and shares start from the
// required ones and add the optional fields, so a test can compare a row with and without them.
// Callers get a plain value and change single fields before writing it.
inline constexpr const char* kStamp1 = "2026-04-02T09:15:07.123+00:00";
// Later than kStamp1 by almost five minutes, and also greater as text: the two first differ at the
// tens of the minutes, "1" against "2". Tests of staleness need this order, so keep it when
// changing either stamp.
inline constexpr const char* kStamp2 = "2026-04-02T09:20:00+00:00";

// The domain and name come from the id: "o1" gives "o1.example" and "Org o1", so orgs with
// different ids do not share a domain.
inline OrgRecord required_org(const std::string& id, const std::string& refreshed = kStamp1) {
  // Designated initialisers must follow the order in which the record declares its fields, and
  // fields left out take their defaults, which keeps the optional ones absent.
  return OrgRecord{
      .org_id = id, .refreshed = refreshed, .domain = id + ".example", .name = "Org " + id};
}

inline OrgRecord full_org(const std::string& id, const std::string& refreshed = kStamp1) {
  OrgRecord o = required_org(id, refreshed);
  o.accent_color = "#123456";
  o.background_color = "#000000";
  o.background_mode = "dark";
  o.background = "bg.png";
  o.billing_email = "billing@example.org";
  // False is written out here and for the other flags because an optional holding false is stored
  // as a value, while an absent one is not.
  o.closed = false;
  o.created = "2025-01-01T00:00:00Z";
  o.description = "An organisation";
  o.facebook = "fb";
  o.homepage = "https://example.org";
  o.instagram = "ig";
  o.locked = false;
  o.logo = "logo.png";
  o.owner_defined = "owner";
  o.parent = "parent";
  o.perm_member_manage = "admins";
  o.plan = "business";
  // Larger than a 32-bit integer can hold, so a value cut short on its way in or out of the
  // database would show.
  o.storage = 5'000'000'000'000;
  o.subscriber_cancel = false;
  o.subscriber = true;
  o.subscriber_trial_credits = 100;
  o.subscriber_trial_until = 1'900'000'000;
  o.suspended = false;
  o.updated = "2026-01-01T00:00:00Z";
  o.use_background = true;
  o.user_permission = "owner";
  o.user_status = "joined";
  return o;
}

inline WorkspaceRecord required_workspace(const std::string& id,
                                          const std::string& refreshed = kStamp1) {
  // Both names carry the id: "w1" gives the folder name "folder-w1" and the name "Workspace w1".
  return WorkspaceRecord{.workspace_id = id,
                         .refreshed = refreshed,
                         .folder_name = "folder-" + id,
                         .name = "Workspace " + id,
                         .perm_join = "member",
                         .perm_member_manage = "admin",
                         .intelligence = false};
}

// The org domain has no default, so the caller chooses which org the workspace points to; for
// required_org("o1") that is "o1.example".
inline WorkspaceRecord full_workspace(const std::string& id, const std::string& org_domain,
                                      const std::string& refreshed = kStamp1) {
  WorkspaceRecord w = required_workspace(id, refreshed);
  w.accent_color = "#abcdef";
  w.closed = false;
  w.archived = false;
  w.description = "A workspace";
  w.locked = false;
  w.logo = "logo.png";
  w.platform = 1;
  w.storage = 1'000'000'000'000;
  w.suspended = false;
  w.user_status = "joined";
  w.owner_defined = "owner";
  w.created = "2025-01-01T00:00:00Z";
  w.updated = "2026-01-01T00:00:00Z";
  w.org_domain = org_domain;
  return w;
}

// The title alone varies with the id; the other texts, custom_name among them, are the same for
// every share made here. The columns filled with "{}" hold valid empty JSON objects as text.
inline ShareRecord required_share(const std::string& id, const std::string& refreshed = kStamp1) {
  return ShareRecord{.share_id = id,
                     .refreshed = refreshed,
                     .title = "Share " + id,
                     .custom_name = "custom",
                     .access_options = "members",
                     .storage_mode = "independent",
                     .share_category = "shared",
                     .display_type = "grid",
                     .share_level = "member",
                     .share_type = "exchange",
                     .notify = "all",
                     .closed = false,
                     .archived = false,
                     .is_orphaned = false,
                     .download_enabled = true,
                     .workspace_style = false,
                     .guest_chat_enabled = false,
                     .intelligence = false,
                     .background_image = "0",
                     .capabilities = "{}",
                     .activity_tracking = "{}",
                     .comments = "{}",
                     .event_flow = "{}",
                     .filesystem = "{}",
                     .invite = "{}",
                     .member_visibility = "{}",
                     .multiplayer = "{}"};
}

inline ShareRecord full_share(const std::string& id, const std::string& refreshed = kStamp1) {
  ShareRecord s = required_share(id, refreshed);
  s.parent_type = "workspace";
  // The parent and creator ids are fixed, so a test that joins on them has to store rows with
  // these same ids.
  s.parent_workspace = "w1";
  s.parent_user = "u1";
  s.parent_org = "o1";
  s.creator = "u1";
  s.locked = false;
  s.suspended = false;
  s.share_link = "https://example.org/s";
  s.custom_url = "custom";
  // The three links differ from each other, as do the two background colours below, so columns
  // bound in the wrong order would show in a comparison.
  s.link_1 = "l1";
  s.link_2 = "l2";
  s.link_3 = "l3";
  s.logo = "logo.png";
  s.background = "bg";
  s.accent_color = "#111111";
  s.platform = 1;
  s.storage = 42;
  s.background_color1 = "{\"r\":1}";
  s.background_color2 = "{\"r\":2}";
  // The four stamps fall in four different years, 2025 to 2028, so a mix-up between them cannot go
  // unnoticed.
  s.created = "2025-01-01T00:00:00Z";
  s.updated = "2026-01-01T00:00:00Z";
  s.expires = "2027-01-01T00:00:00Z";
  s.deleted = "2028-01-01T00:00:00Z";
  s.description = "A share";
  s.user_status = "joined";
  s.folder_node_id = "node-1";
  return s;
}

// For a node at the top of its container, callers pass the container id as the parent too, as in
// file_record("x1", "w1", "w1").
inline NodeFileRecord file_record(const std::string& id, const std::string& container,
                                  const std::string& parent,
                                  const std::string& refreshed = kStamp1) {
  // Size is 10, so the record counts as a file with content. Flags, lock_info, metadata,
  // zero_since and node_type are left to the record's defaults; the node tests expect "file" to be
  // stored for the last.
  return NodeFileRecord{.file_id = id,
                        .container_id = container,
                        .refreshed = refreshed,
                        .name = id + ".txt",
                        .parent = parent,
                        .version = "v1",
                        .created = "2026-01-01T00:00:00Z",
                        .modified = "2026-01-02T00:00:00Z",
                        .size = 10,
                        .hash = "abc",
                        .hash_algo = "sha256",
                        .mimetype = "text/plain",
                        .mimecategory = "document"};
}

// Follows the same container and parent convention as file_record. The share root flag, linked
// share and lock information stay absent, so upserting this over an existing folder shows which
// stored values are kept.
inline NodeFolderRecord folder_record(const std::string& id, const std::string& container,
                                      const std::string& parent,
                                      const std::string& refreshed = kStamp1) {
  return NodeFolderRecord{.folder_id = id,
                          .container_id = container,
                          .refreshed = refreshed,
                          .name = "Folder " + id,
                          .parent = parent,
                          .version = "v1",
                          .created = "2026-01-01T00:00:00Z",
                          .modified = "2026-01-02T00:00:00Z"};
}

// Only the category, type, node and container vary. The payload and state texts stay the same
// whatever is passed, so a job of another category still says "Pending" in state_json, and a test
// should select by status_category.
inline MutationJobRecord mutation_job(const std::string& node_id, MutationStatusCategory category,
                                      const std::string& mutation_type = "delete",
                                      const std::string& container_id = "w1") {
  return MutationJobRecord{.mutation_type = mutation_type,
                           .container_type = "workspace",
                           .container_id = container_id,
                           .node_type = "file",
                           .node_id = node_id,
                           .payload_json = "{\"Delete\":{}}",
                           .state_json = "\"Pending\"",
                           .status_category = category,
                           .created_at = kStamp1,
                           .updated_at = kStamp1};
}

}  // namespace kestro::db::testing
