// `upload_job`: one visit of the upload processor to one job. It reads the job's state and
// runs the one step that belongs to it, persisting the state that follows:
//
//   Pending          -> Hashing, after 15 s since created_at and once the target is on the
//                       service (a "temp_" parent waits)
//   Hashing          -> CreatingSession, with the SHA-256, size and chunk count stored (an
//                       empty file has no chunk; one above 40 GiB fails)
//   CreatingSession  -> Uploading {1}, with the new upload session stored
//   Uploading {n}    -> one chunk (chunk.h)
//   Completing       -> the session completed, the transfer recorded, the organisation's credit
//                       usage refreshed, then Completed and the job cleaned up
//   Completed        -> cleaned up only
//   Retrying         -> its resume_from (the processor waited out the back-off)
//   Paused, Failed   -> nothing
//
// A job whose staged path lies outside the staging folders fails before any step touches the
// file. A failed step goes to the error handling (errors.h). The visit fails only when
// state_json cannot be read ("Failed to parse UploadState: ..."), leaving the row unchanged.
//
// Threads: the processor's task; a visit blocks it for its file reads and requests.
#pragma once

#include <cstdint>
#include <string>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

inline constexpr std::uint64_t kLargestUpload = 42949672960;  // 40 GiB
inline constexpr std::size_t kHashReadSize = 65536;

Status upload_job(const UploadProcessor& processor, const db::UploadJobRow& job);

// "File is too large to upload (42.0 GB, max 40 GB)".
std::string too_large_message(std::uint64_t size);

}  // namespace kestro::upload
