/*
 * Decodes rows of the two job queues by passing each record's fields to a `RowReader` in column
 * order; the JSON columns stay unparsed text.
 */
#include "db/records/job_rows.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<UploadJobRow> decode_upload_job_row(const Row& row) {
  RowReader reader(row);
  UploadJobRow j;
  // Four 32-bit counters sit side by side from `retry_count` on; swapping two would still compile
  // and exchange their values.
  KESTRO_TRY(reader.read(j.id, j.file_name, j.temp_file_path, j.file_size, j.file_hash,
                         j.target_json, j.api_session_id, j.state_json, j.status_category,
                         j.retry_count, j.max_retries, j.total_chunks, j.next_chunk_order,
                         j.created_at, j.updated_at, j.rename_suffix));
  return j;
}

Result<MutationJobRow> decode_mutation_job_row(const Row& row) {
  RowReader reader(row);
  MutationJobRow j;
  // `error_message` is the one optional field here.
  KESTRO_TRY(reader.read(j.id, j.mutation_type, j.container_type, j.container_id, j.node_type,
                         j.node_id, j.payload_json, j.state_json, j.status_category, j.retry_count,
                         j.max_retries, j.error_message, j.created_at, j.updated_at));
  return j;
}

}  // namespace kestro::db
