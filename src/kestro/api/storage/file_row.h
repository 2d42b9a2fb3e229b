// A file of a folder listing as the row of its container's file table (`workspace_files`,
// `share_files`): the one place where the service's `File` record becomes the row's values,
// for the listing writers and for the switch of a just-uploaded file to the service's
// identifier.
//
// `upsert_file_row` binds every value of the listed-file upsert (the text of
// db::listed_workspace_file_upsert_text / listed_share_file_upsert_text, positions
// db::ListedFileValue) straight from the record and runs it: the record's own values as they
// stand, `lock_info` and `metadata` as compact JSON text (absent or null: NULL, which keeps a
// stored value), and beside them what the row holds of its place (`FileRowPlace`).
//
// Threads: the thread that holds the statement's connection. Fails with SQLite's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/error.h"
#include "db/sqlite/statement.h"
#include "db/statements/node_records.h"
#include "kestro/api/storage/node.h"

namespace kestro::api {

// What a file's row holds beside the service's record.
struct FileRowPlace {
  std::string_view container_id;  // the workspace or share
  // The folder the row stands in, in row form (the container's id at its top level): the
  // listed folder, never the record's own `parent`.
  std::string_view parent;
  std::string_view refreshed;  // the listing stamp
  bool is_note = false;        // node_type "note" instead of "file"
  // Since when the file has been empty; always written (NULL when absent).
  std::optional<std::string_view> zero_since;
};

Result<std::int64_t> upsert_file_row(db::Statement& upsert, const File& file,
                                     const FileRowPlace& place);

// The service's identifier, version, times, size and hash of `file`, for a temporary row that
// takes them (db::replace_workspace_file_id / replace_share_file_id).
db::ServiceFileVersion service_file_version(const File& file);

}  // namespace kestro::api
