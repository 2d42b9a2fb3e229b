/*
 * Holds a change to a freshly uploaded file back, for a limited time, until the sync has taken the
 * temporary row in. A polling wait runs before the change and a second look inside the change's
 * transaction; both use the same test, so they agree on what counts as settling. A missing row or
 * a failed job lookup lets the change proceed.
 */
#include "extension/settling_upload.h"

#include <fmt/format.h>

#include <string>
#include <thread>

#include "extension/data/nodes.h"
#include "extension/limits.h"
#include "extension/log.h"
#include "extension/state.h"
#include "jobs/mutations/state.h"
#include "jobs/upload/file_creation.h"
#include "jobs/upload/state.h"

namespace kestro::extension {
namespace {

// Whether the row is a non-empty temporary file whose creation has ended (its jobs all
// completed, or none left): what the sync is about to take in.
bool settling(db::Connection& connection, bool workspace, std::string_view file_id) {
  std::int64_t size = 0;
  if (workspace) {
    auto row = find_workspace_file(connection, file_id);
    if (!row) return false;
    size = row->size;
  } else {
    auto row = find_share_file(connection, file_id);
    if (!row) return false;
    size = row->size;
  }
  // An empty file is never uploaded: nothing will take it in.
  if (size <= 0) return false;
  auto jobs = upload::load_file_creation_jobs(connection, file_id);
  if (!jobs) return false;
  // States are compared as stored text, so one job in any other state means the creation has not
  // ended. An empty list passes the loop and counts as ended.
  const std::string completed = upload::serialize_upload_state(upload::Completed{});
  for (const db::UploadJobRow& job : *jobs)
    if (job.state_json != completed) return false;
  return true;
}

}  // namespace

std::chrono::milliseconds settling_upload_wait() {
  return extension_environment().settling_upload_wait;
}

bool wait_for_settling_upload(db::Connection& connection, bool workspace, std::string_view file_id,
                              std::chrono::milliseconds limit) {
  if (!mutations::is_temporary_identifier(file_id) || !settling(connection, workspace, file_id))
    return true;
  extension_log(fmt::format("Waiting for the sync to take in the uploaded file {}", file_id));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested before each sleep, so the wait can overrun the limit by one poll, and a
  // limit of zero gives false without sleeping.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    if (!settling(connection, workspace, file_id)) return true;
  }
  extension_log(fmt::format("The sync has not taken in {} yet", file_id));
  return false;
}

StepFailure SettlingCheck::settled_meanwhile(db::Connection& connection) {
  if (mode_ == Mode::Unarmed || !mutations::is_temporary_identifier(file_id_) ||
      !settling(connection, workspace_, file_id_))
    return std::nullopt;
  if (mode_ == Mode::Refuse)
    return fmt::format(
        "The uploaded file {} waits for the sync to take it in: the change is refused for now",
        file_id_);
  // Set only in Retry mode: the returned text makes the transaction roll back, and the flag tells
  // change_after_settling_upload to run the change again.
  tripped_ = true;
  return fmt::format("The upload of {} completed meanwhile: waiting for the sync again", file_id_);
}

}  // namespace kestro::extension
