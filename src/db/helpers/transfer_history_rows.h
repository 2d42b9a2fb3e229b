// Appending rows to `transfer_history`, the journal of uploads, downloads and the renames and
// deletions carried over between the computer and the service: the one way the sync, the upload
// pipeline and the mutation queue write it.
//
// `build_transfer_history_row` stamps a new entry with the clock's current time in the Z form
// (six fraction digits, "Z"), the same text as created_at and updated_at; it cannot fail.
// `insert_transfer_history_row` inserts it and answers the new row's id; it opens no transaction,
// so inside a caller's transaction the row commits or rolls back with it. It fails with SQLite's
// error of the insert or of the id query (nothing is logged here); an id query without a row or
// an id beyond 32 bits is an error too, and the inserted row then stays.
//
// Threads: the thread that holds the connection; the id is read on that connection right after
// the insert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"
#include "db/statements/transfer_history.h"

namespace kestro::db {

using NewTransferHistoryEntry = TransferHistoryRecord;

NewTransferHistoryEntry build_transfer_history_row(
    std::string_view direction, std::string_view status, std::string file_name,
    std::int64_t file_size, std::optional<std::string> workspace_id,
    std::optional<std::string> share_id, std::optional<std::string> error_message,
    std::optional<std::string_view> operation_type, std::optional<std::string> old_file_name,
    const time::Clock& clock = time::system_clock());

Result<std::int32_t> insert_transfer_history_row(Connection& connection,
                                                 NewTransferHistoryEntry entry);

}  // namespace kestro::db
