/*
 * Builds the SQL statements that queue, select, advance and remove upload jobs, without running
 * any of them. Two small conditions, one on the id and one on the status category, are combined
 * into most of the filters, so single-job changes and queue-wide selections name their rows in the
 * same way. Updates stamp `updated_at` from the caller's `now`, so no clock is read here. The last
 * two statements also compare the stored `state_json`, which lets a caller act on a job only if it
 * has not moved on since it was read.
 */
#include "db/statements/upload_jobs.h"

#include "db/sql/bind.h"
#include "db/sql/value_list.h"
#include "db/statements/common.h"

namespace kestro::db {
namespace {

constexpr const Table& uploads = kUploadJobsTable;

// Writes and filters both take the category's stored word from here, so a row saved under a
// category is found again by `category_is`.
BindValue category_value(UploadStatusCategory category) { return bind::text(to_text(category)); }

Condition category_is(UploadStatusCategory category) {
  return uploads.eq("status_category", category_value(category));
}

// The job's id, the key of every single-job statement.
Condition upload_job_is(std::int32_t id) { return uploads.eq("id", bind::int32(id)); }

}  // namespace

std::string_view to_text(UploadStatusCategory category) {
  switch (category) {
    case UploadStatusCategory::Active:
      return "active";
    case UploadStatusCategory::Retrying:
      return "retrying";
    case UploadStatusCategory::Paused:
      return "paused";
    case UploadStatusCategory::Failed:
      return "failed";
    case UploadStatusCategory::Completed:
      return "completed";
  }
  // Reached only when the value is none of the enumerators, for example after a cast from an
  // integer; the switch has no default, so compilers can warn when a new enumerator lacks a case.
  return "active";
}

// Searches by comparing against `to_text`, so the two directions cannot drift apart. The match is
// exact: "paused" gives Paused, while "Paused" or an empty text gives none. A new enumerator must
// also be added to this list, or its stored text will not parse.
std::optional<UploadStatusCategory> parse_upload_status_category(std::string_view text) {
  for (UploadStatusCategory c :
       {UploadStatusCategory::Active, UploadStatusCategory::Retrying, UploadStatusCategory::Paused,
        UploadStatusCategory::Failed, UploadStatusCategory::Completed}) {
    if (to_text(c) == text) return c;
  }
  return std::nullopt;
}

// State and category change in one UPDATE, so a reader never sees the new JSON beside the old
// category. The two are not checked against each other here; the caller must pass a matching pair.
Update update_upload_job_state(std::string_view state_json, UploadStatusCategory category,
                               std::string_view now, std::int32_t id) {
  return uploads.update()
      .set("state_json", bind::text(state_json))
      .set("status_category", category_value(category))
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

// Both categories have the same type and stand on either side of `now`: the new one comes first,
// the one to match last.
Update update_upload_jobs_status_category(UploadStatusCategory new_category, std::string_view now,
                                          UploadStatusCategory old_category) {
  return uploads.update()
      .set("status_category", category_value(new_category))
      .set("updated_at", bind::text(now))
      .where(category_is(old_category));
}

Select select_upload_job_progress() {
  return uploads.select({"state_json", "total_chunks", "next_chunk_order"})
      .where(any_of(category_is(UploadStatusCategory::Active),
                    category_is(UploadStatusCategory::Retrying)));
}

Update update_upload_job_session_id(const std::optional<std::string>& api_session_id,
                                    std::string_view now, std::int32_t id) {
  return uploads.update()
      .set("api_session_id", bind::nullable_text(api_session_id))
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

// Writes an absolute position, so repeating it is harmless; `advance_upload_job_next_chunk` adds
// to the stored one instead.
Update update_upload_job_next_chunk(std::int32_t next_chunk_order, std::string_view now,
                                    std::int32_t id) {
  return uploads.update()
      .set("next_chunk_order", bind::int32(next_chunk_order))
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

Update update_upload_job_target(std::string_view target_json, std::string_view now,
                                std::int32_t id) {
  return uploads.update()
      .set("target_json", bind::text(target_json))
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

// Relative to the stored value: 3 becomes 4, and running it twice gives 5. Run it once per
// finished step, and use `update_upload_job_next_chunk` to set a known position.
Update advance_upload_job_next_chunk(std::string_view now, std::int32_t id) {
  return uploads.update()
      .increment("next_chunk_order", bind::int32(1))
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

// Changes the counter alone; it neither compares it with `max_retries` nor moves the job to
// another category.
Update increment_upload_job_retry_count(std::string_view now, std::int32_t id) {
  return uploads.update()
      .increment("retry_count", bind::int32(1))
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

// Completed is the one category left out. No order is requested, so callers must not rely on the
// order of the rows.
Select select_cancellable_upload_jobs() {
  return uploads.select(kUploadJobColumns)
      .where(any_of(
          category_is(UploadStatusCategory::Active), category_is(UploadStatusCategory::Retrying),
          category_is(UploadStatusCategory::Paused), category_is(UploadStatusCategory::Failed)));
}

Delete delete_upload_job(std::int32_t id) { return uploads.delete_where(upload_job_is(id)); }

// Ordering before the limit is what makes the batch the lowest ids: with jobs 3, 5, 8, 9 and 12
// eligible, a batch of 4 takes 3, 5, 8 and 9.
Select select_processable_upload_jobs() {
  return uploads.select(kUploadJobColumns)
      .where(any_of(category_is(UploadStatusCategory::Active),
                    category_is(UploadStatusCategory::Retrying)))
      .order_by("id", Order::Asc)
      .limit(kUploadBatchSize);
}

// The bound is inclusive, so the next page starts at the last id seen plus one: after a page
// ending at 9, pass 10. The inner `any_of` must stay grouped, or the id bound would not apply to
// both categories.
Select select_processable_upload_jobs_from(std::int32_t from_id, std::int64_t limit) {
  return uploads.select(kUploadJobColumns)
      .where(all_of(any_of(category_is(UploadStatusCategory::Active),
                           category_is(UploadStatusCategory::Retrying)),
                    uploads.ge("id", bind::int32(from_id))))
      .order_by("id", Order::Asc)
      .limit(limit);
}

Insert insert_upload_job(const NewUploadJob& job) {
  ValueList v;
  v.text("file_name", job.file_name)
      .text("temp_file_path", job.temp_file_path)
      .text("target_json", job.target_json)
      .text("state_json", job.state_json)
      .text("status_category", to_text(job.status_category))
      .text("created_at", job.created_at)
      .text("updated_at", job.updated_at);
  return uploads.insert(std::move(v));
}

Delete delete_upload_jobs_in_status(UploadStatusCategory category) {
  return uploads.delete_where(category_is(category));
}

Update update_upload_job_file_info(std::string_view file_hash, std::int64_t file_size,
                                   std::int32_t total_chunks, std::string_view now,
                                   std::int32_t id) {
  return uploads.update()
      .set("file_hash", bind::text(file_hash))
      .set("file_size", bind::int64(file_size))
      .set("total_chunks", bind::int32(total_chunks))
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

// The session is cleared in the same UPDATE that renames the job, so the new name is never stored
// beside the old session identifier.
Update update_upload_job_conflict_rename(std::string_view file_name, std::int32_t rename_suffix,
                                         std::string_view now, std::int32_t id) {
  return uploads.update()
      .set("file_name", bind::text(file_name))
      .set("rename_suffix", bind::int32(rename_suffix))
      .set("api_session_id", bind::null())
      .set("updated_at", bind::text(now))
      .where(upload_job_is(id));
}

Select select_upload_job_staged_paths() { return uploads.select({"temp_file_path"}); }

// Differs from the cancellable set by leaving failed jobs out, and from the processable set by
// including paused ones.
Select select_incomplete_upload_jobs() {
  return uploads.select(kUploadJobColumns)
      .where(any_of(category_is(UploadStatusCategory::Active),
                    category_is(UploadStatusCategory::Retrying),
                    category_is(UploadStatusCategory::Paused)))
      .order_by("id", Order::Asc);
}

Select select_upload_jobs_in_status(UploadStatusCategory category) {
  return uploads.select(kUploadJobColumns).where(category_is(category)).order_by("id", Order::Asc);
}

Select select_upload_jobs_with_target_like(std::string_view text) {
  return uploads.select(kUploadJobColumns)
      .where(uploads.like("target_json", bind::text(contains_pattern(text))))
      .order_by("id", Order::Asc);
}

Delete delete_upload_jobs_by_ids(std::span<const std::int32_t> ids) {
  return uploads.delete_where(uploads.in("id", bind::int32s(ids)));
}

// The wildcard stands only in front, which ties the match to the end of the path: "a.bin" becomes
// "%a.bin" and finds "/tmp/a.bin" but not "/tmp/a.bin.part". An empty text becomes "%" and matches
// every path that is not NULL.
Select select_upload_jobs_with_staged_path_ending(std::string_view text) {
  return uploads.select(kUploadJobColumns)
      .where(uploads.like("temp_file_path", bind::text("%" + std::string(text))))
      .order_by("id", Order::Asc);
}

// Works as a compare-and-set: if the stored state differs, the WHERE matches nothing and no row
// changes, so the caller has to look at the changed-row count to learn the outcome. The comparison
// is on text, so pass the JSON exactly as it was read; equal JSON with other spacing does not
// match. `state_json` itself is not rewritten.
Update update_upload_job_destination_in_state(std::string_view file_name,
                                              std::string_view target_json, std::string_view now,
                                              std::int32_t id, std::string_view state_json) {
  return uploads.update()
      .set("file_name", bind::text(file_name))
      .set("target_json", bind::text(target_json))
      .set("updated_at", bind::text(now))
      .where(all_of(upload_job_is(id), uploads.eq("state_json", bind::text(state_json))));
}

// The same guard for removal: a job whose state has changed since it was read stays in the queue,
// and the statement deletes nothing.
Delete delete_upload_job_in_state(std::int32_t id, std::string_view state_json) {
  return uploads.delete_where(
      all_of(upload_job_is(id), uploads.eq("state_json", bind::text(state_json))));
}

}  // namespace kestro::db
