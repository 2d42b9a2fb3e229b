/*
 * Builds the statements for the local mirror of shares. A refresh upserts the listed shares with a
 * new `refreshed` stamp, then selects the ids left behind by it, and those ids feed both
 * `delete_shares_by_ids` and the deletes in share_nodes.h that clear the shares' folders and
 * files. Several selects narrow the result to joined shares by comparing `user_status` with
 * `kJoinedStatus`; the rest cover every stored share or look one up by id.
 */
#include "db/statements/shares.h"

#include "db/sql/bind.h"
#include "db/sql/value_list.h"
#include "db/statements/common.h"

namespace kestro::db {
namespace {
constexpr const Table& shares = kSharesTable;
}  // namespace

// Plain `text` and `boolean` values are written on each upsert, while an absent optional leaves
// its column out. So a record with `closed` false clears a stored true, but one with no `locked`
// value keeps the stored flag. Of the 56 columns in `kShareColumns`, 53 can be written here.
Insert upsert_share(const ShareRecord& s) {
  ValueList v;
  v.text("share_id", s.share_id)
      .text("refreshed", s.refreshed)
      .text("title", s.title)
      .text("custom_name", s.custom_name)
      .text("access_options", s.access_options)
      .text("storage_mode", s.storage_mode)
      .text("share_category", s.share_category)
      .text("display_type", s.display_type)
      .text("share_level", s.share_level)
      .text("share_type", s.share_type)
      .text("notify", s.notify)
      .optional_text("parent_type", s.parent_type)
      .optional_text("parent_workspace", s.parent_workspace)
      .optional_text("parent_user", s.parent_user)
      .optional_text("parent_org", s.parent_org)
      .optional_text("creator", s.creator)
      .boolean("closed", s.closed)
      .boolean("archived", s.archived)
      .optional_boolean("locked", s.locked)
      .optional_boolean("suspended", s.suspended)
      .boolean("is_orphaned", s.is_orphaned)
      .boolean("download_enabled", s.download_enabled)
      .boolean("workspace_style", s.workspace_style)
      .boolean("guest_chat_enabled", s.guest_chat_enabled)
      .boolean("intelligence", s.intelligence)
      .optional_text("share_link", s.share_link)
      .optional_text("custom_url", s.custom_url)
      .optional_text("link_1", s.link_1)
      .optional_text("link_2", s.link_2)
      .optional_text("link_3", s.link_3)
      .optional_text("logo", s.logo)
      .optional_text("background", s.background)
      .optional_text("accent_color", s.accent_color)
      .text("background_image", s.background_image)
      .optional_int64("platform", s.platform)
      .optional_int64("storage", s.storage)
      .text("capabilities", s.capabilities)
      .text("activity_tracking", s.activity_tracking)
      .text("comments", s.comments)
      .text("event_flow", s.event_flow)
      .text("filesystem", s.filesystem)
      .text("invite", s.invite)
      .text("member_visibility", s.member_visibility)
      .text("multiplayer", s.multiplayer)
      .optional_text("background_color1", s.background_color1)
      .optional_text("background_color2", s.background_color2)
      .optional_text("created", s.created)
      .optional_text("updated", s.updated)
      .optional_text("expires", s.expires)
      .optional_text("deleted", s.deleted)
      .optional_text("description", s.description)
      .optional_text("user_status", s.user_status)
      .optional_text("folder_node_id", s.folder_node_id);
  return shares.upsert(std::move(v), "share_id");
}

// This is the one statement here that writes `last_sync_activity`, so a refresh does not reset it.
// Its Z form differs from the offset form of `refreshed`, so the two columns should not be
// compared as text.
Update update_share_last_sync_activity(std::string_view last_sync_activity,
                                       std::string_view share_id) {
  return shares.update()
      .set("last_sync_activity", bind::text(last_sync_activity))
      .where(shares.eq("share_id", bind::text(share_id)));
}

// Names the `shares` table alone; the mirrored nodes are deleted by share id with their own
// statements.
Delete delete_shares_by_ids(std::span<const std::string> share_ids) {
  return shares.delete_where(shares.in("share_id", bind::texts(share_ids)));
}

// The comparison is strict, so a share stamped exactly at the cutoff is not stale. Run it after
// the refresh's upserts, since until then shares that are still listed carry their old stamps.
Select select_stale_share_ids(std::string_view cutoff) {
  return shares.select({"share_id"}).where(shares.lt("refreshed", bind::text(cutoff)));
}

Select select_all_shares() { return shares.select(kShareColumns); }

// A share stored without a `user_status` is left out here, because NULL equals nothing;
// `select_all_shares` still returns it.
Select select_shares_with_status() {
  return shares.select(kShareColumns).where(shares.eq("user_status", bind::text(kJoinedStatus)));
}

Select select_share_by_id(std::string_view share_id) {
  return shares.select(kShareColumns).where(shares.eq("share_id", bind::text(share_id))).limit(1);
}

Select select_share_title_and_workspace(std::string_view share_id) {
  return shares.select({"title", "parent_workspace"})
      .where(shares.eq("share_id", bind::text(share_id)))
      .limit(1);
}

Select select_share_parent_orgs() { return shares.select({"share_id", "parent_org"}); }

// A joined share is returned even when no activity was recorded for it, so the reader must accept
// a NULL in the second column.
Select select_share_last_sync_activity() {
  return shares.select({"share_id", "last_sync_activity"})
      .where(shares.eq("user_status", bind::text(kJoinedStatus)));
}

Select select_share_ids_with_status() {
  return shares.select({"share_id"}).where(shares.eq("user_status", bind::text(kJoinedStatus)));
}

}  // namespace kestro::db
