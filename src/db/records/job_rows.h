// The rows of the two job queues, every column in table order: `UploadJobRow`
// (`upload_jobs`) and `MutationJobRow` (`mutation_jobs`). The JSON columns (target, state,
// payload) are read back by their callers' parsers.
//
// Plain values (see org_row.h); decoding fails as row_reader.h says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "db/sqlite/value.h"

namespace kestro::db {

struct UploadJobRow {
  std::int32_t id = 0;  // jobs run in ascending id order
  std::string file_name;
  std::string temp_file_path;
  std::int64_t file_size = 0;  // 0 until hashed
  std::string file_hash;       // empty until hashed
  std::string target_json;     // JSON of the job's UploadTarget
  std::optional<std::string> api_session_id;
  std::string state_json;       // JSON of the job's UploadState
  std::string status_category;  // "active", "completed", "retrying", "paused", "failed"
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 5;
  std::int32_t total_chunks = 0;
  std::int32_t next_chunk_order = 1;  // counts from 1
  std::string created_at;             // RFC 3339 form
  std::string updated_at;             // RFC 3339 form
  std::int32_t rename_suffix = 0;

  friend bool operator==(const UploadJobRow&, const UploadJobRow&) = default;
};

struct MutationJobRow {
  std::int32_t id = 0;         // jobs run in ascending id order
  std::string mutation_type;   // "mkdir", "rename", "move", "rename_and_move", "delete", ...
  std::string container_type;  // "workspace" or "share"
  std::string container_id;
  std::string node_type;        // "file", "folder" or "note"
  std::string node_id;          // "temp_..." until the service made the node
  std::string payload_json;     // JSON of the job's MutationPayload
  std::string state_json;       // JSON of the job's MutationState
  std::string status_category;  // "active", "retrying", "paused", "failed", "pushed"
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 5;
  std::optional<std::string> error_message;
  std::string created_at;  // RFC 3339 form
  std::string updated_at;  // RFC 3339 form

  friend bool operator==(const MutationJobRow&, const MutationJobRow&) = default;
};

Result<UploadJobRow> decode_upload_job_row(const Row& row);
Result<MutationJobRow> decode_mutation_job_row(const Row& row);

}  // namespace kestro::db
