// The small tuples that statements selecting a few columns read into, with the same reading
// rule as the full rows (row_reader.h):
//   text pair              (domain, org_id), (folder_id, name), (file_id, name), (name, parent)
//   text and optional text (workspace_id, org_domain), (share_id, parent_org),
//                          (identifier, last_sync_activity), (title, parent_workspace),
//                          (name, zero_since)
//   single text            identifiers and names
//   upload progress        (state_json, total_chunks, next_chunk_order)
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

using TextPairRow = std::pair<std::string, std::string>;
using TextAndOptionalTextRow = std::pair<std::string, std::optional<std::string>>;

struct UploadProgressRow {
  std::string state_json;
  std::int32_t total_chunks = 0;
  std::int32_t next_chunk_order = 0;

  friend bool operator==(const UploadProgressRow&, const UploadProgressRow&) = default;
};

Result<TextPairRow> decode_text_pair_row(const Row& row);
Result<TextAndOptionalTextRow> decode_text_and_optional_text_row(const Row& row);
Result<std::string> decode_text_row(const Row& row);
Result<UploadProgressRow> decode_upload_progress_row(const Row& row);

}  // namespace kestro::db
