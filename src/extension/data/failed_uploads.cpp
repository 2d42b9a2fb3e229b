/*
 * Keeps a process-wide set of file identifiers with failed uploads, so that items can be marked
 * without a query for each. note_failed_uploads refills the set from the job table, and
 * has_failed_upload only looks into it, so it answers false until a first read has succeeded.
 */
#include "extension/data/failed_uploads.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "db/records/job_rows.h"
#include "db/records/load.h"
#include "db/statements/upload_jobs.h"
#include "jobs/upload/file_creation.h"
#include "jobs/upload/state.h"

namespace kestro::extension {

namespace {

constexpr std::chrono::seconds kReadAgainAfter{1};

// The mutex guards everything but `any`, which is atomic so that it can be tested without the
// lock. The transparent comparison lets a string_view be looked up without building a string.
struct Failed {
  std::mutex mutex;
  std::set<std::string, std::less<>> files;
  std::chrono::steady_clock::time_point read_at{};
  bool read = false;
  // Most of the time nothing failed: the items are built without the lock.
  std::atomic<bool> any{false};
};

Failed& failed() {
  static Failed state;
  return state;
}

}  // namespace

void note_failed_uploads(db::Connection& connection) {
  Failed& state = failed();
  const auto now = std::chrono::steady_clock::now();
  {
    // The time is stamped before the query, so other threads skip it while one reads, and a failed
    // read also waits out the second. The lock ends here, so look-ups do not wait for the
    // database.
    std::lock_guard lock(state.mutex);
    if (state.read && now - state.read_at < kReadAgainAfter) return;
    state.read_at = now;
    state.read = true;
  }
  auto jobs = db::load_all_records(
      connection, db::select_upload_jobs_in_status(db::UploadStatusCategory::Failed),
      db::decode_upload_job_row);
  if (!jobs) return;
  std::set<std::string, std::less<>> files;
  for (const db::UploadJobRow& job : *jobs) {
    if (std::optional<std::string> temp_id = upload::created_file_temp_id(job)) {
      files.insert(std::move(*temp_id));
      continue;
    }
    auto target = upload::parse_upload_target(job.target_json);
    if (!target) continue;
    if (const auto* replace = std::get_if<upload::ReplaceInWorkspace>(&*target))
      files.insert(replace->file_id);
    else if (const auto* replace_share = std::get_if<upload::ReplaceInShare>(&*target))
      files.insert(replace_share->file_id);
  }
  // The new set was built outside the lock and goes in whole, so a look-up sees either the old
  // answer or the new one.
  std::lock_guard lock(state.mutex);
  state.any = !files.empty();
  state.files = std::move(files);
}

bool has_failed_upload(std::string_view file_id) {
  Failed& state = failed();
  if (!state.any) return false;
  std::lock_guard lock(state.mutex);
  return state.files.find(file_id) != state.files.end();
}

void forget_failed_uploads_for_testing() {
  Failed& state = failed();
  std::lock_guard lock(state.mutex);
  state.read = false;
  state.files.clear();
  state.any = false;
}

}  // namespace kestro::extension
