// The upload tests' world: an application handle over real parts (AppFixture), the user's
// database installed in the state, a sign-in with the fake account's token, the fake service's
// upload routes, and a staging folder in the temporary HOME. Helpers stage files, put job rows
// in and read them back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"
#include "jobs/upload/state.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "support/sql_reading/sql_reading_members.h"
#include "support/sql_reading/user_database.h"
#include "upload/processor_handle.h"
#include "upload/steps.h"

namespace kestro::upload::testing {

using kestro::testing::kAccessToken;

// A job row as a test writes it; the defaults are a fresh Pending job for a workspace folder.
struct TestJob {
  std::string file_name = "a.txt";
  std::string temp_file_path{};  // empty: "<staging>/a.txt"
  std::int64_t file_size = 0;
  std::string file_hash{};
  std::string target_json = R"({"AddToWorkspace":{"workspace_id":"ws1","parent_folder_id":"f1"}})";
  std::optional<std::string> api_session_id{};
  std::string state_json = "\"Pending\"";
  std::string status_category = "active";
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 5;
  std::int32_t total_chunks = 0;
  std::int32_t next_chunk_order = 1;
  std::string created_at = "2025-01-01T00:00:00+00:00";  // long before the manual clock's now
  std::string updated_at = "2025-01-01T00:00:00+00:00";
  std::int32_t rename_suffix = 0;
};

class UploadFixture : public kestro::testing::AppFixture, public kestro::testing::SqlReading {
 protected:
  UploadFixture() { kestro::testing::install_upload_routes(fake_); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.open(home_ / "user" / "sync_v1.db"));
    state_->set_db_pool(database_.pool());
    ASSERT_TRUE(state_->replace_auth_if_unchanged(std::nullopt, sign_in()));
    std::filesystem::create_directories(staging_);
  }

  db::Connection& db() override { return database_.connection(); }

  // The processor record over the fixture's application and staging folder.
  UploadProcessor& processor() {
    if (!processor_) {
      processor_.emplace(UploadProcessor{app()});
      processor_->online = state_->online();
      processor_->stop = app().shutdown_token();
      processor_->staging_folders = {staging_};
    }
    return *processor_;
  }

  // Writes `contents` to the staging folder and answers the path.
  std::string stage(const std::string& name, const std::string& contents) const {
    const std::filesystem::path path = staging_ / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path.string();
  }

  std::int32_t insert_job(TestJob job) {
    if (job.temp_file_path.empty()) job.temp_file_path = (staging_ / job.file_name).string();
    sql("INSERT INTO upload_jobs (file_name, temp_file_path, file_size, file_hash, target_json, "
        "api_session_id, state_json, status_category, retry_count, max_retries, total_chunks, "
        "next_chunk_order, created_at, updated_at, rename_suffix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?)",
        {text(job.file_name), text(job.temp_file_path), db::BindValue(job.file_size),
         text(job.file_hash), text(job.target_json),
         job.api_session_id ? text(*job.api_session_id) : db::BindValue(), text(job.state_json),
         text(job.status_category), db::BindValue(job.retry_count), db::BindValue(job.max_retries),
         db::BindValue(job.total_chunks), db::BindValue(job.next_chunk_order), text(job.created_at),
         text(job.updated_at), db::BindValue(job.rename_suffix)});
    return std::stoi(value("SELECT last_insert_rowid()"));
  }

  // The job's row as the pipeline reads it.
  db::UploadJobRow job_row(std::int32_t id) {
    const std::vector<db::BindValue> binds{db::BindValue(id)};
    auto found = db().query_first("SELECT * FROM upload_jobs WHERE id = ?", binds, false);
    EXPECT_TRUE(found && *found) << "no upload job " << id;
    if (!found || !*found) return db::UploadJobRow{};
    auto row = db::decode_upload_job_row(**found);
    EXPECT_TRUE(row) << row.error().chain();
    return row ? *row : db::UploadJobRow{};
  }

  std::string state_of(std::int32_t id) {
    return value("SELECT state_json FROM upload_jobs WHERE id = ?", {db::BindValue(id)});
  }
  std::string status_of(std::int32_t id) {
    return value("SELECT status_category FROM upload_jobs WHERE id = ?", {db::BindValue(id)});
  }
  std::string column_of(std::int32_t id, const std::string& column) {
    return value("SELECT " + column + " FROM upload_jobs WHERE id = ?", {db::BindValue(id)});
  }
  std::size_t job_count() { return std::stoul(value("SELECT COUNT(*) FROM upload_jobs")); }

  // One visit of the job as it stands now.
  Status visit(std::int32_t id) { return upload_job(processor(), job_row(id)); }
  // Visits until the job is gone or `limit` visits were made; answers the visits made.
  int drive(std::int32_t id, int limit = 40) {
    int visits = 0;
    while (visits < limit && row_exists(id)) {
      EXPECT_TRUE(visit(id)) << state_of(id);
      ++visits;
    }
    return visits;
  }
  bool row_exists(std::int32_t id) {
    return value("SELECT COUNT(*) FROM upload_jobs WHERE id = ?", {db::BindValue(id)}) == "1";
  }

  // The transfer-history rows: direction, status, file_name, file_size, workspace_id,
  // share_id, error_message.
  std::vector<std::vector<std::string>> transfers() {
    return rows(
        "SELECT direction, status, file_name, file_size, workspace_id, share_id, error_message "
        "FROM transfer_history ORDER BY id");
  }

  // Requests the fake received on `path` (as sent, decoded).
  std::vector<kestro::testing::RecordedRequest> requests_on(const std::string& path) const {
    std::vector<kestro::testing::RecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // An application handle like the fixture's whose API client points at a port nobody
  // listens on: every request fails with a refused connection.
  app::AppHandle unreachable_app() {
    app::AppServices services;
    services.state = state_;
    auto client = api::ApiClient::create("http://127.0.0.1:1/");
    EXPECT_TRUE(client);
    services.api = *client;
    services.clock = &clock_;
    services.stores = stores_;
    services.keychain = keychain_;
    services.events = events_;
    auto made = app::AppHandle::create(std::move(services));
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }

  // Answers the next request on the chunk route with this error record.
  void script_chunk_error(std::int64_t code, const std::string& text, int status) {
    fake_.script("POST", "/v1.0/upload/{session_id}/chunk/",
                 kestro::testing::ScriptedAnswer::answer(
                     kestro::testing::envelope_error(code, text, status)));
  }
  void script_create_error(std::int64_t code, const std::string& text, int status) {
    fake_.script("POST", "/v1.0/upload",
                 kestro::testing::ScriptedAnswer::answer(
                     kestro::testing::envelope_error(code, text, status)));
  }

  kestro::testing::UserDatabase database_;
  std::filesystem::path staging_ = home_ / "staging" / "uploads";
  std::optional<UploadProcessor> processor_;
};

}  // namespace kestro::upload::testing
