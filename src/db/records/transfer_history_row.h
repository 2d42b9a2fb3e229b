// `TransferHistoryRow`: one row of `transfer_history`, every column in table order.
//
// A plain value (see org_row.h); decoding fails as row_reader.h says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

struct TransferHistoryRow {
  std::int32_t id = 0;
  std::string direction;  // "upload" or "download"
  std::string status;     // "in_progress", "completed", "failed", "skipped"
  std::string file_name;
  std::int64_t file_size = 0;
  std::optional<std::string> workspace_id;
  std::optional<std::string> share_id;
  std::optional<std::string> error_message;
  std::string created_at;                     // database form
  std::string updated_at;                     // database form
  std::optional<std::string> operation_type;  // "rename" or "delete"; absent for transfers
  std::optional<std::string> old_file_name;   // the previous name of a rename

  friend bool operator==(const TransferHistoryRow&, const TransferHistoryRow&) = default;
};

Result<TransferHistoryRow> decode_transfer_history_row(const Row& row);

}  // namespace kestro::db
