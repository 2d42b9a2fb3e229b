// The service's storage nodes: the records of a folder listing's answer.
//
// A listing page ({"result":true,"nodes":{"items":[...]},"pagination":{...}}) holds `Node`s
// tagged by their member "type": "file" reads as a `File`, "folder" as a `Folder` and "note" as
// a `Note`, which carries exactly the members of a file. Records are read strictly (texts as
// JSON strings, flags as JSON booleans, a missing required member or a null one fails), except
// `File::size` and `Pagination::page_size`, which take a number or a decimal string. Members
// may come in any order, unknown members are ignored, and the array form of each record (the
// values in declared order; for a node the "type" first) is accepted. `lock_info` and
// `metadata` keep any JSON value as received.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.h"

namespace kestro::api {

struct File {
  std::string id;
  std::string name;
  std::string parent;
  std::string version;
  std::string created;
  std::string modified;
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<json::Value> lock_info;
  std::int64_t size = 0;
  std::string hash;
  std::string hash_algo;
  std::string mimetype;
  std::string mimecategory;
  std::optional<json::Value> metadata;

  static constexpr auto json_description() {
    return json::record<File>(
        "File", json::field("id", &File::id), json::field("name", &File::name),
        json::field("parent", &File::parent), json::field("version", &File::version),
        json::field("created", &File::created), json::field("modified", &File::modified),
        json::field("restricted", &File::restricted), json::field("dmca", &File::dmca),
        json::field("locked", &File::locked), json::field("lock_info", &File::lock_info),
        json::field("size", &File::size).read_with(json::number_or_string_i64),
        json::field("hash", &File::hash), json::field("hash_algo", &File::hash_algo),
        json::field("mimetype", &File::mimetype), json::field("mimecategory", &File::mimecategory),
        json::field("metadata", &File::metadata));
  }
  friend bool operator==(const File&, const File&) = default;
};

// A note node: the members of a file under another kind.
struct Note : File {};

struct Folder {
  std::string id;
  std::string name;
  std::string parent;
  std::string version;
  std::string created;
  std::string modified;
  bool restricted = false;
  bool dmca = false;
  bool locked = false;
  std::optional<json::Value> lock_info;
  std::optional<bool> is_share_root;
  std::optional<std::string> share_id;

  static constexpr auto json_description() {
    return json::record<Folder>(
        "Folder", json::field("id", &Folder::id), json::field("name", &Folder::name),
        json::field("parent", &Folder::parent), json::field("version", &Folder::version),
        json::field("created", &Folder::created), json::field("modified", &Folder::modified),
        json::field("restricted", &Folder::restricted), json::field("dmca", &Folder::dmca),
        json::field("locked", &Folder::locked), json::field("lock_info", &Folder::lock_info),
        json::field("is_share_root", &Folder::is_share_root),
        json::field("share_id", &Folder::share_id));
  }
  friend bool operator==(const Folder&, const Folder&) = default;
};

// One child of a listed folder: its kind is the alternative held.
using Node = std::variant<File, Folder, Note>;

constexpr auto json_description(json::Type<Node> /*unused*/) {
  return json::tagged_enum<Node>("Node", "type", json::record_variant<File>("file"),
                                 json::record_variant<Folder>("folder"),
                                 json::record_variant<Note>("note"));
}

struct NodesContainer {
  std::vector<Node> items;

  static constexpr auto json_description() {
    return json::record<NodesContainer>("NodesContainer",
                                        json::field("items", &NodesContainer::items));
  }
};

struct Pagination {
  bool has_more = false;
  std::optional<std::string> next_cursor;
  std::int32_t page_size = 0;  // read, not used

  static constexpr auto json_description() {
    return json::record<Pagination>(
        "Pagination", json::field("has_more", &Pagination::has_more),
        json::field("next_cursor", &Pagination::next_cursor),
        json::field("page_size", &Pagination::page_size).read_with(json::number_or_string_i32));
  }
};

// One page of a listing; the two kinds of container name the answer differently in errors.
struct StorageListPage {
  NodesContainer nodes;
  Pagination pagination;
};

struct WorkspaceStorageListPage : StorageListPage {
  static constexpr auto json_description() {
    return json::record<WorkspaceStorageListPage>(
        "AllWorkspacesResponse", json::field("nodes", &StorageListPage::nodes),
        json::field("pagination", &StorageListPage::pagination));
  }
};

struct ShareStorageListPage : StorageListPage {
  static constexpr auto json_description() {
    return json::record<ShareStorageListPage>(
        "AllSharesResponse", json::field("nodes", &StorageListPage::nodes),
        json::field("pagination", &StorageListPage::pagination));
  }
};

}  // namespace kestro::api
