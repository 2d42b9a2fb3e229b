// The ends of a job: its transfer-history record, the organisation of its container (whose
// credit usage is refreshed after an upload), and the removal of its staged copy and row.
//
// - `record_upload_transfer` appends an "upload" row with the job's name and size and the
//   target's workspace or share, then emits "transfer-history-changed" (also when no row could
//   be written). Nothing fails towards the caller; a failed insert is logged at WARN.
// - `load_upload_target_container` finds the organisation id of the target's workspace, or of
//   the share's parent workspace, or the share's parent organisation; absent on any failure,
//   without a log line.
// - `cleanup_upload_job` removes the staged copy (a failed removal is logged and tolerated),
//   then deletes the row; "No DB connection" without a connection. The copy is removed only
//   when it lies inside a staging folder.
//
// Threads: the processor's task; each blocks it for a statement or a file removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"
#include "jobs/upload/state.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

inline constexpr std::string_view kTransferHistoryChangedEvent = "transfer-history-changed";

void record_upload_transfer(const UploadProcessor& processor, const db::UploadJobRow& job,
                            std::string_view status, std::optional<std::string> error_message);

std::optional<std::string> load_upload_target_container(const UploadTarget& target,
                                                        db::Connection& connection);

Status cleanup_upload_job(const UploadProcessor& processor, const db::UploadJobRow& job);

}  // namespace kestro::upload
