// The values the folder and file upserts write, shared by the workspace and the share node tables
// (their columns are the same but for the holding container's column and, in the folder tables, the
// column of the linked share).
//
// Optional values left absent are left out of the upsert, so a stored value stays (a new row gets
// NULL). `zero_since` is different: it is always written, NULL when absent.
//
// Pure values and functions: any thread, never failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::db {

struct NodeFileRecord {
  std::string file_id{};
  std::string container_id{};  // workspace_id or share_id: the listing's container
  std::string refreshed{};     // the listing stamp, offset form
  std::string name{};
  std::string parent{};  // the listed folder
  std::string version{};
  std::string created{};
  std::string modified{};
  std::int64_t size = 0;
  std::string hash{};
  std::string hash_algo{};
  std::string mimetype{};
  std::string mimecategory{};
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<std::string> lock_info{};   // JSON
  std::optional<std::string> metadata{};    // JSON
  std::string node_type = "file";           // "note" for a note
  std::optional<std::string> zero_since{};  // since when the file has been empty; NULL otherwise
};

struct NodeFolderRecord {
  std::string folder_id{};
  std::string container_id{};  // workspace_id or share_id: the listing's container
  std::string refreshed{};     // the listing stamp, offset form
  std::string name{};
  std::string parent{};  // the listed folder
  std::string version{};
  std::string created{};
  std::string modified{};
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<bool> is_share_root{};
  // The share the folder is linked to: column `share_id` of `workspace_folders`,
  // `share_id_field` of `share_folders`.
  std::optional<std::string> linked_share_id{};
  std::optional<std::string> lock_info{};  // JSON
};

// What a temporary file row takes from the service's file when it gets the service's
// identifier; its name, parent and the rest stay. Views of the caller's texts.
struct ServiceFileVersion {
  std::string_view file_id{};
  std::string_view version{};
  std::string_view created{};
  std::string_view modified{};
  std::int64_t size = 0;
  std::string_view hash{};
  std::string_view hash_algo{};
};

using WorkspaceFileRecord = NodeFileRecord;
using WorkspaceFolderRecord = NodeFolderRecord;
using ShareFileRecord = NodeFileRecord;
using ShareFolderRecord = NodeFolderRecord;

}  // namespace kestro::db
