// Rows that tests put in the mutation and upload queues before the code under test runs.
//
// Plain SQL with stamps "old"; a row that cannot be written fails the test fatally inside the
// helper, which then answers the connection's last insert rowid. Use them from the
// connection's thread.
#pragma once

#include <cstdint>
#include <string>

#include "db/sqlite/connection.h"

namespace kestro::testing {

// A `mutation_jobs` row.
struct JobRow {
  std::string mutation_type = "rename";
  std::string container_type = "workspace";
  std::string container_id = "ws1";
  std::string node_type = "folder";
  std::string node_id;
  std::string payload_json;
  std::string state_json = "\"Pending\"";
  std::string status = "active";
};
std::int32_t insert_job(db::Connection& db, const JobRow& job);

// An `upload_jobs` row for "a.txt" staged at "/tmp/a".
std::int32_t insert_upload(db::Connection& db, const std::string& target_json);

}  // namespace kestro::testing
