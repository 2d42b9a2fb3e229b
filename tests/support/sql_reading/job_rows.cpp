/*
 * Queues one job row through `sql` and answers its rowid, by which a test finds the row again.
 */
#include "support/sql_reading/job_rows.h"

#include "support/sql_reading/sql_reading.h"

namespace kestro::testing {

// Both stamps are the fixed text 'old', so any other `updated_at` shows that the row was written
// again.
std::int32_t insert_job(db::Connection& db, const JobRow& job) {
  sql(db,
      "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, "
      "node_id, payload_json, state_json, status_category, created_at, updated_at) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, 'old', 'old')",
      {text(job.mutation_type), text(job.container_type), text(job.container_id),
       text(job.node_type), text(job.node_id), text(job.payload_json), text(job.state_json),
       text(job.status)});
  // Read straight after the insert, since another insert on this connection would replace it.
  return static_cast<std::int32_t>(db.last_insert_rowid());
}

// Columns not named here get whatever the table gives by default.
std::int32_t insert_upload(db::Connection& db, const std::string& target_json) {
  sql(db,
      "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, created_at, updated_at) "
      "VALUES ('a.txt', '/tmp/a', ?, 'old', 'old')",
      {text(target_json)});
  return static_cast<std::int32_t>(db.last_insert_rowid());
}

}  // namespace kestro::testing
