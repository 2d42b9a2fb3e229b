// `WorkspaceRow`: one row of `workspaces`, every column in table order.
//
// A plain value (see org_row.h); decoding fails as row_reader.h says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

struct WorkspaceRow {
  std::int32_t id = 0;
  std::string workspace_id;  // the service's identifier; unique
  std::string refreshed;     // RFC 3339 form
  std::optional<std::string> accent_color;
  std::optional<bool> closed;
  std::optional<bool> archived;
  std::optional<std::string> description;
  std::string folder_name;
  std::optional<bool> locked;
  std::optional<std::string> logo;
  std::string name;
  std::string perm_join;
  std::string perm_member_manage;
  std::optional<std::int64_t> platform;
  std::optional<std::int64_t> storage;
  bool intelligence = false;
  std::optional<bool> suspended;
  std::optional<std::string> user_status;  // "joined" for the synced workspaces
  std::optional<std::string> owner_defined;
  std::optional<std::string> created;
  std::optional<std::string> updated;
  std::optional<std::string> org_domain;          // the owning organisation's `domain`
  std::optional<std::string> last_sync_activity;  // local, database form

  friend bool operator==(const WorkspaceRow&, const WorkspaceRow&) = default;
};

Result<WorkspaceRow> decode_workspace_row(const Row& row);

}  // namespace kestro::db
