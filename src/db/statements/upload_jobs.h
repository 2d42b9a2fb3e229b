// The statements of the main application on `upload_jobs`, the queue of file uploads that the File
// Provider extension fills (with an insert of its own) and the upload processor drains.
//
// Beside the state (JSON in `state_json`) each job carries a status category by which every queue
// statement selects or changes jobs. Each function only builds its statement: pure, callable from
// any thread, never failing; run it with run.h. `now` is the current time in the offset form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sql/select.h"
#include "db/sql/table.h"
#include "db/sql/write.h"

namespace kestro::db {

inline constexpr Table kUploadJobsTable{"upload_jobs"};

// Every column in table order (the columns of an `UploadJobRow`).
inline constexpr std::array<std::string_view, 16> kUploadJobColumns = {
    "id",           "file_name",      "temp_file_path",   "file_size",       "file_hash",
    "target_json",  "api_session_id", "state_json",       "status_category", "retry_count",
    "max_retries",  "total_chunks",   "next_chunk_order", "created_at",      "updated_at",
    "rename_suffix"};

// The values of `status_category`.
enum class UploadStatusCategory { Active, Retrying, Paused, Failed, Completed };

// "active", "retrying", "paused", "failed", "completed".
std::string_view to_text(UploadStatusCategory category);
// The category of a stored text; none for any other text.
std::optional<UploadStatusCategory> parse_upload_status_category(std::string_view text);

// How many jobs one processor pass takes.
inline constexpr std::int64_t kUploadBatchSize = 4;

// A new job as the File Provider extension queues it; every other column takes its default.
struct NewUploadJob {
  std::string file_name{};
  std::string temp_file_path{};
  std::string target_json{};
  std::string state_json{};
  UploadStatusCategory status_category = UploadStatusCategory::Active;
  std::string created_at{};  // offset form; the same text as updated_at
  std::string updated_at{};
};

Insert insert_upload_job(const NewUploadJob& job);

Update update_upload_job_state(std::string_view state_json, UploadStatusCategory category,
                               std::string_view now, std::int32_t id);
// Moves every job of `old_category` to `new_category`, leaving `state_json` as it is.
Update update_upload_jobs_status_category(UploadStatusCategory new_category, std::string_view now,
                                          UploadStatusCategory old_category);
// state_json, total_chunks, next_chunk_order of the active and retrying jobs.
Select select_upload_job_progress();
// NULL when `api_session_id` is absent.
Update update_upload_job_session_id(const std::optional<std::string>& api_session_id,
                                    std::string_view now, std::int32_t id);
Update update_upload_job_next_chunk(std::int32_t next_chunk_order, std::string_view now,
                                    std::int32_t id);
Update update_upload_job_target(std::string_view target_json, std::string_view now,
                                std::int32_t id);
// next_chunk_order + 1, counted by the database.
Update advance_upload_job_next_chunk(std::string_view now, std::int32_t id);
// retry_count + 1, counted by the database.
Update increment_upload_job_retry_count(std::string_view now, std::int32_t id);
// Every `UploadJobRow` that a cancel removes (active, retrying, paused, failed).
Select select_cancellable_upload_jobs();
Delete delete_upload_job(std::int32_t id);
// The oldest active or retrying jobs, at most `kUploadBatchSize`, in id order.
Select select_processable_upload_jobs();
// The active or retrying jobs whose id is at least `from_id`, at most `limit`, in id order: a
// pass pages through them when jobs it may not step yet stand before those it may.
Select select_processable_upload_jobs_from(std::int32_t from_id, std::int64_t limit);
Delete delete_upload_jobs_in_status(UploadStatusCategory category);
Update update_upload_job_file_info(std::string_view file_hash, std::int64_t file_size,
                                   std::int32_t total_chunks, std::string_view now,
                                   std::int32_t id);
// Sets the new name and suffix and clears the session identifier (NULL).
Update update_upload_job_conflict_rename(std::string_view file_name, std::int32_t rename_suffix,
                                         std::string_view now, std::int32_t id);
// Every active, retrying or paused `UploadJobRow`, in id order.
Select select_incomplete_upload_jobs();
// Every `UploadJobRow` of the category, in id order.
Select select_upload_jobs_in_status(UploadStatusCategory category);
// temp_file_path of every job, whatever its category.
Select select_upload_job_staged_paths();
// Every `UploadJobRow` whose target_json is LIKE "%<text>%", in id order. LIKE's "_" and
// letter case rules apply to `text`, so callers re-check the rows exactly.
Select select_upload_jobs_with_target_like(std::string_view text);
Delete delete_upload_jobs_by_ids(std::span<const std::int32_t> ids);
// Every `UploadJobRow` whose temp_file_path is LIKE "%<text>", in id order; callers re-check
// the rows exactly, as for the target.
Select select_upload_jobs_with_staged_path_ending(std::string_view text);
// A new name and target for the job, only while its state_json is still `state_json` (the
// processor has not taken the job further meanwhile).
Update update_upload_job_destination_in_state(std::string_view file_name,
                                              std::string_view target_json, std::string_view now,
                                              std::int32_t id, std::string_view state_json);
// The job, only while its state_json is still `state_json`.
Delete delete_upload_job_in_state(std::int32_t id, std::string_view state_json);

}  // namespace kestro::db
