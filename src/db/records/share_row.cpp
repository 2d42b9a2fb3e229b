/*
 * Decodes one row of 56 columns into a record with a single read, matching columns to fields by
 * position alone.
 */
#include "db/records/share_row.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<ShareRow> decode_share_row(const Row& row) {
  RowReader reader(row);
  ShareRow s;
  // This order must equal that of the select list. Many neighbours share a type, so swapping
  // link_1 and link_2 would fail no check and only exchange their values. Columns past the last
  // field are ignored, as nothing compares the row's length with the field count.
  KESTRO_TRY(reader.read(
      s.id, s.share_id, s.refreshed, s.title, s.custom_name, s.access_options, s.storage_mode,
      s.share_category, s.display_type, s.share_level, s.share_type, s.notify, s.parent_type,
      s.parent_workspace, s.parent_user, s.parent_org, s.creator, s.closed, s.archived, s.locked,
      s.suspended, s.is_orphaned, s.download_enabled, s.workspace_style, s.guest_chat_enabled,
      s.intelligence, s.share_link, s.custom_url, s.link_1, s.link_2, s.link_3, s.logo,
      s.background, s.accent_color, s.background_image, s.platform, s.storage, s.capabilities,
      s.activity_tracking, s.comments, s.event_flow, s.filesystem, s.invite, s.member_visibility,
      s.multiplayer, s.background_color1, s.background_color2, s.created, s.updated, s.expires,
      s.deleted, s.description, s.password, s.user_status, s.folder_node_id, s.last_sync_activity));
  return s;
}

}  // namespace kestro::db
