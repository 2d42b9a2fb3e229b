/*
 * Sends one piece of the staged file and then moves the job on. The piece is read and hashed in
 * memory, sent, counted in the database and followed by the state transition, in that order, so a
 * failed send leaves count and state untouched here. The database connection is taken after the
 * send and is therefore not held during network traffic.
 */
#include "upload/chunk.h"

#include <optional>
#include <string>
#include <utility>

#include "core/hash/sha256.h"
#include "core/log/log.h"
#include "kestro/api/upload/upload_calls.h"
#include "upload/file_io.h"
#include "upload/shared.h"

namespace kestro::upload {

Status upload_next_chunk(const UploadProcessor& processor, const db::UploadJobRow& job,
                         std::int32_t order) {
  const app::AppHandle& app = processor.app;
  if (!job.api_session_id) return fail("No API session ID for chunk upload");
  if (order > job.total_chunks) return transition_upload_job(app, job, Completing{});
  KESTRO_ASSIGN_OR_RETURN(const std::string token, require_auth_token(app));

  std::string chunk;
  {
    KESTRO_ASSIGN_OR_RETURN(
        StagedFile file,
        StagedFile::open(job.temp_file_path, "Failed to open temp file for chunk read"));
    // Order 1 reads at offset 0 and order 3 at 2 * kUploadChunkSize. The casts keep the
    // subtraction and the product in 64 bits; an order of 0 would wrap to a huge offset.
    const std::uint64_t offset =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(order) - 1) * api::kUploadChunkSize;
    KESTRO_ASSIGN_OR_RETURN(chunk, file.read_at(offset, api::kUploadChunkSize));
  }
  // An empty read means the file ends at or before this offset, so there is nothing left to send.
  if (chunk.empty()) return transition_upload_job(app, job, Completing{});

  const std::string hash = hash::Sha256::of(chunk);
  const std::uint64_t size = chunk.size();
  KESTRO_LOG_DEBUG(kProcessorTarget, "Uploading chunk", log::field("job_id", job.id),
                   log::field("order", order), log::field("chunk_size", size));
  KESTRO_TRY(api::upload_chunk(app.api(), token, *job.api_session_id, size, hash,
                               api::kUploadHashAlgo, order, std::move(chunk), processor.stop));

  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return fail("No DB connection");
  KESTRO_TRY(advance_upload_next_chunk(**connection, job.id, app.clock()));
  connection.reset();
  if (order >= job.total_chunks) return transition_upload_job(app, job, Completing{});
  return transition_upload_job(app, job, Uploading{order + 1});
}

}  // namespace kestro::upload
