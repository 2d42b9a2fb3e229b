// The statements on `shares`: the local mirror of the shares the service lists.
//
// `upsert_share` never names `id`, the local `last_sync_activity` or `password`: the share's
// password is never stored, so that column stays NULL. Each function only builds its statement:
// pure, callable from any thread, never failing; run it with run.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"

namespace kestro::db {

inline constexpr Table kSharesTable{"shares"};

// Every column in table order (the columns of a `ShareRow`).
inline constexpr std::array<std::string_view, 56> kShareColumns = {"id",
                                                                   "share_id",
                                                                   "refreshed",
                                                                   "title",
                                                                   "custom_name",
                                                                   "access_options",
                                                                   "storage_mode",
                                                                   "share_category",
                                                                   "display_type",
                                                                   "share_level",
                                                                   "share_type",
                                                                   "notify",
                                                                   "parent_type",
                                                                   "parent_workspace",
                                                                   "parent_user",
                                                                   "parent_org",
                                                                   "creator",
                                                                   "closed",
                                                                   "archived",
                                                                   "locked",
                                                                   "suspended",
                                                                   "is_orphaned",
                                                                   "download_enabled",
                                                                   "workspace_style",
                                                                   "guest_chat_enabled",
                                                                   "intelligence",
                                                                   "share_link",
                                                                   "custom_url",
                                                                   "link_1",
                                                                   "link_2",
                                                                   "link_3",
                                                                   "logo",
                                                                   "background",
                                                                   "accent_color",
                                                                   "background_image",
                                                                   "platform",
                                                                   "storage",
                                                                   "capabilities",
                                                                   "activity_tracking",
                                                                   "comments",
                                                                   "event_flow",
                                                                   "filesystem",
                                                                   "invite",
                                                                   "member_visibility",
                                                                   "multiplayer",
                                                                   "background_color1",
                                                                   "background_color2",
                                                                   "created",
                                                                   "updated",
                                                                   "expires",
                                                                   "deleted",
                                                                   "description",
                                                                   "password",
                                                                   "user_status",
                                                                   "folder_node_id",
                                                                   "last_sync_activity"};

// The values `upsert_share` writes, from one `ShareDetails` of the service's list. The JSON
// columns hold the JSON text of the record's nested settings; `background_image` the decimal
// text of its integer value.
struct ShareRecord {
  std::string share_id{};   // the record's `id`
  std::string refreshed{};  // the refresh's time, offset form
  std::string title{};
  std::string custom_name{};
  std::string access_options{};
  std::string storage_mode{};
  std::string share_category{};
  std::string display_type{};
  std::string share_level{};
  std::string share_type{};
  std::string notify{};
  std::optional<std::string> parent_type{};
  std::optional<std::string> parent_workspace{};
  std::optional<std::string> parent_user{};
  std::optional<std::string> parent_org{};
  std::optional<std::string> creator{};
  bool closed = false;
  bool archived = false;
  std::optional<bool> locked{};
  std::optional<bool> suspended{};
  bool is_orphaned = false;
  bool download_enabled = false;
  bool workspace_style = false;
  bool guest_chat_enabled = false;
  bool intelligence = false;
  std::optional<std::string> share_link{};
  std::optional<std::string> custom_url{};
  std::optional<std::string> link_1{};
  std::optional<std::string> link_2{};
  std::optional<std::string> link_3{};
  std::optional<std::string> logo{};
  std::optional<std::string> background{};
  std::optional<std::string> accent_color{};
  std::string background_image{};
  std::optional<std::int64_t> platform{};
  std::optional<std::int64_t> storage{};
  std::string capabilities{};
  std::string activity_tracking{};
  std::string comments{};
  std::string event_flow{};
  std::string filesystem{};
  std::string invite{};
  std::string member_visibility{};
  std::string multiplayer{};
  std::optional<std::string> background_color1{};
  std::optional<std::string> background_color2{};
  std::optional<std::string> created{};
  std::optional<std::string> updated{};
  std::optional<std::string> expires{};
  std::optional<std::string> deleted{};
  std::optional<std::string> description{};
  std::optional<std::string> user_status{};
  std::optional<std::string> folder_node_id{};
};

Insert upsert_share(const ShareRecord& share);
// `last_sync_activity` in the Z form.
Update update_share_last_sync_activity(std::string_view last_sync_activity,
                                       std::string_view share_id);
Delete delete_shares_by_ids(std::span<const std::string> share_ids);
// share_id of the rows whose `refreshed` sorts before the cutoff (offset form).
Select select_stale_share_ids(std::string_view cutoff);
Select select_all_shares();
// Every `ShareRow` of the joined shares.
Select select_shares_with_status();
// First `ShareRow` or none.
Select select_share_by_id(std::string_view share_id);
// title, parent_workspace: first row or none.
Select select_share_title_and_workspace(std::string_view share_id);
// share_id, parent_org of every share.
Select select_share_parent_orgs();
// share_id, last_sync_activity of the joined shares.
Select select_share_last_sync_activity();
// share_id of the joined shares.
Select select_share_ids_with_status();

}  // namespace kestro::db
