// Items: the data behind one `KestroItem` (`ItemRecord`), the builders that turn each kind of
// row (and the root and the "Shared with me" folder) into an item, `item_for_identifier`, the
// visibility rules of hidden organisations, and the item properties the system reads.
//
// Items are snapshots built on any thread and immutable afterwards, except that a file's
// reading capability follows `downloads_allowed` at the moment it is asked. Builders never
// fail; `item_for_identifier` answers none for every missing, hidden or unreadable item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records/node_rows.h"
#include "db/records/org_row.h"
#include "db/records/share_row.h"
#include "db/records/workspace_row.h"
#include "db/sqlite/connection.h"
#include "platform/fileprovider/item.h"
#include "platform/objc/runtime.h"

namespace kestro::extension {

enum class FolderKind : std::uint8_t {
  Folder = 0,
  Portal = 1,
  Org = 2,
  Workspace = 3,
  Share = 4,
  SharedWithMe = 5,
};

inline constexpr std::string_view kSyncErrorDecoration =
    platform::fileprovider::kSyncErrorDecoration;

struct ItemRecord {
  std::optional<std::int64_t> document_size;
  std::string identifier;
  std::string parent_identifier;
  std::string filename;
  std::string content_version;  // the version's bytes
  std::optional<std::string> path_extension;
  std::optional<std::string> modified;
  bool is_folder = false;
  bool supports_modify = false;
  bool folder_writable = false;
  bool has_sync_error = false;
  FolderKind folder_kind = FolderKind::Folder;
};

// The extension of a name: after its last dot; none without a dot or when the only dot leads.
std::optional<std::string> name_extension(std::string_view name);

objc::Id root_item();
objc::Id shared_with_me_item();
objc::Id org_item(const db::OrgRow& org);
objc::Id workspace_item(const db::WorkspaceRow& workspace, db::Connection& connection);
objc::Id share_item(const db::ShareRow& share);
// A row handed over gives its texts to the item: a listing's rows are not copied again.
objc::Id workspace_folder_item(const db::WorkspaceFolderRow& folder);
objc::Id workspace_folder_item(db::WorkspaceFolderRow&& folder);
objc::Id workspace_file_item(const db::WorkspaceFileRow& file);
objc::Id workspace_file_item(db::WorkspaceFileRow&& file);
objc::Id share_folder_item(const db::ShareFolderRow& folder);
objc::Id share_folder_item(db::ShareFolderRow&& folder);
objc::Id share_file_item(const db::ShareFileRow& file);
objc::Id share_file_item(db::ShareFileRow&& file);

objc::Id item_for_identifier(std::string_view identifier);

bool is_workspace_visible(db::Connection& connection, std::string_view workspace_id);
bool is_share_visible(db::Connection& connection, std::string_view share_id);

// The property values of a record, as the item's selectors answer them.
std::uint64_t item_capabilities(const ItemRecord& record);
std::uint64_t item_file_system_flags(const ItemRecord& record);
std::string item_content_type(const ItemRecord& record);
platform::fileprovider::ItemVersion item_version(const ItemRecord& record);
std::optional<double> item_modification_date(const ItemRecord& record);
std::optional<std::vector<std::string>> item_decorations(const ItemRecord& record);

}  // namespace kestro::extension
