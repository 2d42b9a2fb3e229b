// The file and note records of one folder listing, as the listing writers take them.
//
// A `ListedFile` is the service's `File` (or `Note`) without its own parent member: the writers
// store the folder the listing was taken of as the parent instead. `listed_files` gives a
// listing's files followed by its notes, each group in the service's order, which is the order
// the file writer is handed them in.
//
// Plain values; any thread; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "kestro/api/storage/folder_list.h"
#include "kestro/api/storage/node.h"

namespace kestro::sync {

struct ListedFile {
  std::string id;
  std::string name;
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
  std::optional<json::Value> lock_info;  // kept as received; stored as compact JSON text
  std::optional<json::Value> metadata;   // the same
  bool is_note = false;

  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

ListedFile listed_file(const api::File& file, bool is_note);

// The listing's files, then its notes (with `is_note` set).
std::vector<ListedFile> listed_files(const api::FolderListing& listing);
// The same, moving the texts out of the listing, whose files and notes are left empty.
std::vector<ListedFile> take_listed_files(api::FolderListing& listing);

}  // namespace kestro::sync
