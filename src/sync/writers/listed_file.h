// The file and note records of one folder listing, as the listing writers take them.
//
// A `ListedFile` is the service's `File` (or `Note`) record itself, as the listing read it,
// with `is_note` beside it; the writers bind its values into the row as they stand. Its own
// `parent` member is not stored: the writers store the folder the listing was taken of as the
// parent instead. `take_listed_files` gives a listing's files followed by its notes, each
// group in the service's order, which is the order the file writer is handed them in.
//
// Plain values; any thread; nothing fails.
#pragma once

#include <vector>

#include "kestro/api/storage/folder_list.h"
#include "kestro/api/storage/node.h"

namespace kestro::sync {

struct ListedFile : api::File {
  bool is_note = false;

  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

// The listing's files, then its notes (with `is_note` set), moved out of the listing, whose
// files and notes are left empty.
std::vector<ListedFile> take_listed_files(api::FolderListing& listing);

}  // namespace kestro::sync
