/*
 * Finds the upload jobs that create a new file and changes or drops them while they are unsent.
 * The link from file to job is the staged copy's name, which is built in one direction and parsed
 * back in the other. Redirecting and cancelling both go through the same check that every job
 * found is still Pending, and both need the caller's immediate transaction to keep that answer
 * true until their writes.
 */
#include "jobs/upload/file_creation.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/upload_jobs.h"

namespace kestro::upload {
namespace {

constexpr std::string_view kStagedSuffix = ".tmp";
constexpr std::string_view kTempPrefix = "temp_";

bool adds_a_file(const UploadTarget& target) {
  return std::holds_alternative<AddToWorkspace>(target) ||
         std::holds_alternative<AddToShare>(target);
}

}  // namespace

std::string staged_copy_name(std::string_view base_name) {
  return std::string(base_name) + std::string(kStagedSuffix);
}

// Undoes staged_copy_name: a staged path ending in "/temp_12.tmp" gives "temp_12". A target that
// cannot be parsed gives none, like one that replaces contents, so a bad row is passed over
// instead of failing the lookup.
std::optional<std::string> created_file_temp_id(const db::UploadJobRow& job) {
  Result<UploadTarget> target = parse_upload_target(job.target_json);
  if (!target || !adds_a_file(*target)) return std::nullopt;
  const std::string name = std::filesystem::path(job.temp_file_path).filename().string();
  if (!name.ends_with(kStagedSuffix)) return std::nullopt;
  std::string temp_id = name.substr(0, name.size() - kStagedSuffix.size());
  // The bare prefix is no identifier: "temp_.tmp" shortens to "temp_" and is turned down here.
  if (!temp_id.starts_with(kTempPrefix) || temp_id.size() == kTempPrefix.size()) {
    return std::nullopt;
  }
  return temp_id;
}

Result<std::vector<db::UploadJobRow>> load_file_creation_jobs(db::Connection& connection,
                                                              std::string_view temp_id) {
  // The slash put before this name in the query ties the match to a whole file name, so
  // "/old_temp_12.tmp" is not found for "temp_12".
  const std::string name = staged_copy_name(temp_id);
  KESTRO_ASSIGN_OR_RETURN(
      std::vector<db::UploadJobRow> jobs,
      db::load_all_records(connection, db::select_upload_jobs_with_staged_path_ending("/" + name),
                           db::decode_upload_job_row));
  // LIKE's "_" and case rules select more rows than are named after the exact identifier.
  std::erase_if(jobs, [&](const db::UploadJobRow& job) {
    // A job without a usable identifier yields an empty optional, which never equals a filled one,
    // so it is dropped here as well.
    return created_file_temp_id(job) != std::optional<std::string>(temp_id);
  });
  return jobs;
}

namespace {

// The creation jobs of `temp_id` when every one is still Pending; none when there is no job or
// one of them has started. The caller's immediate transaction holds the database's write lock,
// so the processor cannot take a job further between this look and the change that follows;
// the changes still name the state, as a guard.
Result<std::vector<db::UploadJobRow>> unsent_creation_jobs(db::Connection& connection,
                                                           std::string_view temp_id) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<db::UploadJobRow> jobs,
                          load_file_creation_jobs(connection, temp_id));
  // States are compared as stored text, not parsed, which works because the writers produce one
  // fixed text for Pending. Any other spelling counts as started.
  const std::string pending = serialize_upload_state(Pending{});
  for (const db::UploadJobRow& job : jobs) {
    if (job.state_json != pending) return std::vector<db::UploadJobRow>{};
  }
  return jobs;
}

}  // namespace

Result<bool> redirect_unsent_file_creation(db::Connection& connection, std::string_view temp_id,
                                           std::string_view file_name, const UploadTarget& target,
                                           const time::Clock& clock) {
  KESTRO_ASSIGN_OR_RETURN(const std::vector<db::UploadJobRow> jobs,
                          unsent_creation_jobs(connection, temp_id));
  // Empty covers both no job and a started one; in either case the caller has to bring the change
  // to the service another way.
  if (jobs.empty()) return false;
  const std::string target_json = serialize_upload_target(target);
  for (const db::UploadJobRow& job : jobs) {
    KESTRO_ASSIGN_OR_RETURN(
        const std::int64_t changed,
        db::execute(connection,
                    db::update_upload_job_destination_in_state(
                        file_name, target_json, upload_job_time(clock), job.id, job.state_json)));
    if (changed == 0) return false;
  }
  return true;
}

Result<std::vector<std::string>> cancel_unsent_file_creation(db::Connection& connection,
                                                             std::string_view temp_id) {
  KESTRO_ASSIGN_OR_RETURN(const std::vector<db::UploadJobRow> jobs,
                          unsent_creation_jobs(connection, temp_id));
  std::vector<std::string> released;
  for (const db::UploadJobRow& job : jobs) {
    KESTRO_ASSIGN_OR_RETURN(
        const std::int64_t deleted,
        db::execute(connection, db::delete_upload_job_in_state(job.id, job.state_json)));
    // Only paths of rows really deleted are handed back, so the caller never removes a staged copy
    // that a remaining job still needs. The files themselves are not touched here.
    if (deleted > 0) released.push_back(job.temp_file_path);
  }
  return released;
}

}  // namespace kestro::upload
