// The rows of the node tables, every column in table order: `WorkspaceFolderRow`
// (`workspace_folders`), `ShareFolderRow` (`share_folders`), `WorkspaceFileRow`
// (`workspace_files`) and `ShareFileRow` (`share_files`). A node identifier beginning with
// "temp_" marks a row made for a local change the service does not know yet.
//
// Plain values (see org_row.h); decoding fails as row_reader.h says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

struct WorkspaceFolderRow {
  std::int32_t id = 0;
  std::string folder_id;  // unique
  std::string workspace_id;
  std::string refreshed;  // RFC 3339 form
  std::string name;
  std::string parent;
  std::string version;
  std::string created;
  std::string modified;
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<bool> is_share_root;
  std::optional<std::string> share_id;   // the share rooted at the folder
  std::optional<std::string> lock_info;  // JSON

  friend bool operator==(const WorkspaceFolderRow&, const WorkspaceFolderRow&) = default;
};

struct ShareFolderRow {
  std::int32_t id = 0;
  std::string folder_id;  // unique
  std::string share_id;   // the share holding the folder
  std::string refreshed;  // RFC 3339 form
  std::string name;
  std::string parent;
  std::string version;
  std::string created;
  std::string modified;
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<bool> is_share_root;
  std::optional<std::string> share_id_field;  // the share rooted at the folder
  std::optional<std::string> lock_info;       // JSON

  friend bool operator==(const ShareFolderRow&, const ShareFolderRow&) = default;
};

struct WorkspaceFileRow {
  std::int32_t id = 0;
  std::string file_id;  // unique
  std::string workspace_id;
  std::string refreshed;  // RFC 3339 form
  std::string name;
  std::string parent;
  std::string version;
  std::string created;
  std::string modified;
  std::int64_t size = 0;
  std::string hash;
  std::string hash_algo;
  std::string mimetype;
  std::string mimecategory;
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<std::string> lock_info;   // JSON
  std::optional<std::string> metadata;    // JSON
  std::string node_type;                  // "file" or "note"
  std::optional<std::string> zero_since;  // RFC 3339 form

  friend bool operator==(const WorkspaceFileRow&, const WorkspaceFileRow&) = default;
};

struct ShareFileRow {
  std::int32_t id = 0;
  std::string file_id;  // unique
  std::string share_id;
  std::string refreshed;  // RFC 3339 form
  std::string name;
  std::string parent;
  std::string version;
  std::string created;
  std::string modified;
  std::int64_t size = 0;
  std::string hash;
  std::string hash_algo;
  std::string mimetype;
  std::string mimecategory;
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<std::string> lock_info;   // JSON
  std::optional<std::string> metadata;    // JSON
  std::string node_type;                  // "file" or "note"
  std::optional<std::string> zero_since;  // RFC 3339 form

  friend bool operator==(const ShareFileRow&, const ShareFileRow&) = default;
};

Result<WorkspaceFolderRow> decode_workspace_folder_row(const Row& row);
Result<ShareFolderRow> decode_share_folder_row(const Row& row);
Result<WorkspaceFileRow> decode_workspace_file_row(const Row& row);
Result<ShareFileRow> decode_share_file_row(const Row& row);
// The same, moving the row's texts into the record (row_reader.h, `kTakeTexts`): for rows
// read once, such as a listing's.
Result<WorkspaceFolderRow> take_workspace_folder_row(Row& row);
Result<ShareFolderRow> take_share_folder_row(Row& row);
Result<WorkspaceFileRow> take_workspace_file_row(Row& row);
Result<ShareFileRow> take_share_file_row(Row& row);

}  // namespace kestro::db
