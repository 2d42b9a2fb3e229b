/*
 * Turns the details of one share into the record that the share upsert takes, and runs that
 * upsert. new_share_row does the conversion without touching a database, passing each nested
 * settings object to the serialize_share_settings overload for its type; upsert_share then takes
 * the finished record and a connection. The two steps share no state, so a record can be built in
 * one place and written in another.
 */
#include "kestro/api/share/share_row.h"

#include <optional>

#include "core/json/codec.h"
#include "db/sql/run.h"

namespace kestro::api {
namespace {

// An absent colour stays absent instead of becoming the JSON text "null", so the upsert sees no
// value to write. The overload called here is defined further down; the header's declaration makes
// it visible.
std::optional<std::string> optional_settings(const std::optional<BackgroundColor>& color) {
  if (!color) return std::nullopt;
  return serialize_share_settings(*color);
}

}  // namespace

// One overload per settings type keeps the JSON writer out of the header. A new settings type
// needs a declaration there and a definition here before new_share_row can serialize it.
std::string serialize_share_settings(const Capabilities& settings) { return json::write(settings); }
std::string serialize_share_settings(const ActivityTracking& settings) {
  return json::write(settings);
}
std::string serialize_share_settings(const Comments& settings) { return json::write(settings); }
std::string serialize_share_settings(const EventFlow& settings) { return json::write(settings); }
std::string serialize_share_settings(const Filesystem& settings) { return json::write(settings); }
std::string serialize_share_settings(const Invite& settings) { return json::write(settings); }
std::string serialize_share_settings(const MemberVisibility& settings) {
  return json::write(settings);
}
std::string serialize_share_settings(const Multiplayer& settings) { return json::write(settings); }
std::string serialize_share_settings(const BackgroundColor& settings) {
  return json::write(settings);
}

// The stamp arrives as a view and is copied into a string, so the row does not depend on the
// caller's buffer.
NewShareRow new_share_row(const ShareDetails& share, std::string_view refreshed) {
  // Designated initializers must follow the member order of db::ShareRecord, or this does not
  // compile. A member left out is not an error in itself: it takes its default, so a new column
  // has to be added here by hand.
  return NewShareRow{
      .share_id = share.id,
      .refreshed = std::string(refreshed),
      .title = share.title,
      .custom_name = share.custom_name,
      .access_options = share.access_options,
      .storage_mode = share.storage_mode,
      .share_category = share.share_category,
      .display_type = share.display_type,
      .share_level = share.share_level,
      .share_type = share.share_type,
      .notify = share.notify,
      .parent_type = share.parent_type,
      .parent_workspace = share.parent_workspace,
      .parent_user = share.parent_user,
      .parent_org = share.parent_org,
      .creator = share.creator,
      .closed = share.closed,
      .archived = share.archived,
      .locked = share.locked,
      .suspended = share.suspended,
      .is_orphaned = share.is_orphaned,
      .download_enabled = share.download_enabled,
      .workspace_style = share.workspace_style,
      .guest_chat_enabled = share.guest_chat_enabled,
      .intelligence = share.intelligence,
      .share_link = share.share_link,
      .custom_url = share.custom_url,
      .link_1 = share.link_1,
      .link_2 = share.link_2,
      .link_3 = share.link_3,
      .logo = share.logo,
      .background = share.background,
      .accent_color = share.accent_color,
      .background_image = std::to_string(share.background_image),
      .platform = share.platform,
      .storage = share.storage,
      .capabilities = serialize_share_settings(share.capabilities),
      .activity_tracking = serialize_share_settings(share.activity_tracking),
      .comments = serialize_share_settings(share.comments),
      .event_flow = serialize_share_settings(share.event_flow),
      .filesystem = serialize_share_settings(share.filesystem),
      .invite = serialize_share_settings(share.invite),
      .member_visibility = serialize_share_settings(share.member_visibility),
      .multiplayer = serialize_share_settings(share.multiplayer),
      .background_color1 = optional_settings(share.background_color1),
      .background_color2 = optional_settings(share.background_color2),
      .created = share.created,
      .updated = share.updated,
      .expires = share.expires,
      .deleted = share.deleted,
      .description = share.description,
      .user_status = share.user_status,
      .folder_node_id = share.folder_node_id,
  };
}

// The statement built from the row is a temporary that lives until execute has returned, and the
// row outlives both.
Result<std::int64_t> upsert_share(db::Connection& connection, const NewShareRow& row) {
  return db::execute(connection, db::upsert_share(row));
}

}  // namespace kestro::api
