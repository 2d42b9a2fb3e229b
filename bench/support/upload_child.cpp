/*
 * Carries one upload across two processes. upload_in_child passes the flag and four arguments to
 * run_child; in the child, run_upload_child hands those four to run, which prepares a folder with
 * log, database, signed-in application and one queued job. run_job then drives that job inside
 * measure_child, and a failure on either side of that call travels back as text in the printed
 * report.
 */
#include "support/upload_child.h"

#include "db/pool/open_database.h"
#include "db/records/job_rows.h"
#include "support/child_setup.h"
#include "support/sql_reading/sql_reading.h"
#include "upload/processor_handle.h"
#include "upload/steps.h"

namespace kestro::bench {
namespace {

// Visits the job as the processor does until it leaves the table (done and removed).
std::optional<std::string> run_job(const upload::UploadProcessor& processor,
                                   db::Connection& connection, const std::string& id) {
  // The bound turns a job that never leaves the table into an error text instead of an endless
  // loop.
  for (int visits = 0; visits < 1000; ++visits) {
    // Read anew on each visit, because upload_job gets only a decoded copy and the table tells
    // whether the job is still there.
    auto row = connection.query_first("SELECT * FROM upload_jobs WHERE id = " + id, {}, false);
    if (!row) return row.error().chain();
    if (!*row) return std::nullopt;
    auto job = db::decode_upload_job_row(**row);
    if (!job) return job.error().chain();
    if (job->status_category != "active") return "the job ended in " + job->state_json;
    if (Status visited = upload::upload_job(processor, *job); !visited) {
      return visited.error().chain();
    }
  }
  return std::string("the job did not end");
}

ChildReport run(const std::string& base_url, const std::string& token,
                const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::filesystem::path staging = folder / "uploads";
  // Also makes the folder itself, in which the log and the database are opened next.
  std::filesystem::create_directories(staging);
  const log::ScopedLayer logging = log_as_the_application(folder / "child.log");
  auto pool = db::open_database(folder / "sync_v1.db");
  if (!pool) return child_failure(pool.error().chain());
  auto connection = pool->get();
  if (!connection) return child_failure(connection.error().chain());
  ChildApp child(base_url, folder);
  if (child.error()) return child_failure(*child.error());
  sign_in(child, *pool, token);
  const std::filesystem::path staged = staging / file.filename();
  std::error_code linked;
  // A hard link needs both paths on one filesystem; otherwise the error code is set and the child
  // reports it.
  std::filesystem::create_hard_link(file, staged, linked);  // the cleanup removes only the link
  if (linked) return child_failure("the file could not be staged: " + linked.message());
  const std::string name = file.filename().string();
  testing::sql(**connection,
               "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, "
               "created_at, updated_at) VALUES (?, ?, "
               "'{\"AddToWorkspace\":{\"workspace_id\":\"ws1\",\"parent_folder_id\":\"root\"}}', "
               "'\"Hashing\"', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
               {testing::text(name), testing::text(staged.string())});
  // Taken after the insert, so the highest id stands for the job just queued.
  const std::string id = testing::value(**connection, "SELECT MAX(id) FROM upload_jobs");
  upload::UploadProcessor processor{child.app()};
  processor.staging_folders = {staging};
  // Only the visits run inside the measured call; setup added below this point would count towards
  // the upload.
  return measure_child([&] { return run_job(processor, **connection, id); });
}

}  // namespace

int run_upload_child(int argc, char** argv) {
  if (argc != 4) {
    print_child_report(child_failure("usage: --upload-child <base url> <token> <file> <folder>"));
    return 2;
  }
  // The exit status is 0 even when the report carries a failure; only a wrong argument count gives
  // 2.
  print_child_report(run(argv[0], argv[1], argv[2], argv[3]));
  return 0;
}

std::optional<std::string> upload_in_child(const std::string& base_url,
                                           const std::string& access_token,
                                           const std::filesystem::path& file,
                                           const std::filesystem::path& folder, ChildPeaks& peaks) {
  // The order after the flag must match argv[0] to argv[3] in run_upload_child.
  return run_child({kUploadChildFlag, base_url, access_token, file.string(), folder.string()},
                   peaks);
}

}  // namespace kestro::bench
