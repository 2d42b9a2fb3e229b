// `ShareRow`: one row of `shares`, every column in table order. The nested settings are the
// JSON texts the share conversion wrote; nothing reads them back.
//
// A plain value (see org_row.h); decoding fails as row_reader.h says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

struct ShareRow {
  std::int32_t id = 0;
  std::string share_id;   // the service's identifier; unique
  std::string refreshed;  // RFC 3339 form
  std::string title;
  std::string custom_name;
  std::string access_options;
  std::string storage_mode;
  std::string share_category;
  std::string display_type;
  std::string share_level;
  std::string share_type;
  std::string notify;
  std::optional<std::string> parent_type;
  std::optional<std::string> parent_workspace;
  std::optional<std::string> parent_user;
  std::optional<std::string> parent_org;
  std::optional<std::string> creator;
  bool closed = false;
  bool archived = false;
  std::optional<bool> locked;
  std::optional<bool> suspended;
  bool is_orphaned = false;
  bool download_enabled = false;
  bool workspace_style = false;
  bool guest_chat_enabled = false;
  bool intelligence = false;
  std::optional<std::string> share_link;
  std::optional<std::string> custom_url;
  std::optional<std::string> link_1;
  std::optional<std::string> link_2;
  std::optional<std::string> link_3;
  std::optional<std::string> logo;
  std::optional<std::string> background;
  std::optional<std::string> accent_color;
  std::string background_image;  // decimal text
  std::optional<std::int64_t> platform;
  std::optional<std::int64_t> storage;
  std::string capabilities;                      // JSON
  std::string activity_tracking;                 // JSON
  std::string comments;                          // JSON
  std::string event_flow;                        // JSON
  std::string filesystem;                        // JSON
  std::string invite;                            // JSON
  std::string member_visibility;                 // JSON
  std::string multiplayer;                       // JSON
  std::optional<std::string> background_color1;  // JSON
  std::optional<std::string> background_color2;  // JSON
  std::optional<std::string> created;
  std::optional<std::string> updated;
  std::optional<std::string> expires;
  std::optional<std::string> deleted;
  std::optional<std::string> description;
  std::optional<std::string> password;  // never written: always absent
  std::optional<std::string> user_status;
  std::optional<std::string> folder_node_id;
  std::optional<std::string> last_sync_activity;  // local, database form

  friend bool operator==(const ShareRow&, const ShareRow&) = default;
};

Result<ShareRow> decode_share_row(const Row& row);

}  // namespace kestro::db
