// The statements on `transfer_history`, the log of finished uploads, renames and deletions that the
// transfers view shows: appended, read for the last days, pruned by age.
//
// Each function only builds its statement: pure, callable from any thread, never failing; run it
// with run.h. Times are in the Z form, the form `created_at` is written in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"

namespace kestro::db {

inline constexpr Table kTransferHistoryTable{"transfer_history"};

// Every column in table order (the columns of a `TransferHistoryRow`).
inline constexpr std::array<std::string_view, 12> kTransferHistoryColumns = {
    "id",       "direction",     "status",     "file_name",  "file_size",      "workspace_id",
    "share_id", "error_message", "created_at", "updated_at", "operation_type", "old_file_name"};

// One transfer. Absent optional values are left out of the insert and stay NULL.
struct TransferHistoryRecord {
  std::string direction{};  // "upload" or "download"
  std::string status{};     // "completed", "failed", "skipped", "in_progress"
  std::string file_name{};
  std::int64_t file_size = 0;  // bytes
  std::optional<std::string> workspace_id{};
  std::optional<std::string> share_id{};
  std::optional<std::string> error_message{};
  std::string created_at{};  // Z form; the same text as updated_at at insert
  std::string updated_at{};
  std::optional<std::string> operation_type{};  // "rename" or "delete"
  std::optional<std::string> old_file_name{};
};

Insert insert_transfer_history_entry(const TransferHistoryRecord& entry);
// SELECT last_insert_rowid(): run on the connection of the insert, right after it.
LastInsertRowid select_last_insert_rowid();
// Every `TransferHistoryRow` created at or after `since`, newest first.
Select select_transfer_history_since(std::string_view since);
Delete delete_transfer_history_before(std::string_view cutoff);

}  // namespace kestro::db
