// `upload_next_chunk`: the step of a job in `Uploading`: sends chunk `order` (4 MiB, the last
// one shorter, counted from 1) of the staged copy to the job's upload session and persists the
// next state (`Uploading` order + 1, or `Completing` after the last chunk). The order advances
// only after the service accepted the chunk, so an accepted chunk is never counted twice; at
// most one chunk is sent again after a failure.
//
// Failures come back unchanged for the error handling (errors.h): "No API session ID for chunk
// upload", "Failed to open temp file for chunk read: ...", I/O errors, the send's error, an
// error answer as a `KestroApiError`, "No DB connection", database errors.
//
// Threads: the processor's task; holds one chunk in memory.
#pragma once

#include <cstdint>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

Status upload_next_chunk(const UploadProcessor& processor, const db::UploadJobRow& job,
                         std::int32_t order);

}  // namespace kestro::upload
