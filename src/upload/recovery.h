// The start-up recovery of jobs left half-way by the previous run, run once by the processor
// before its first wait:
//   - rows of completed uploads are deleted;
//   - a job whose staged copy lies outside the staging folders, or cannot be read, fails;
//   - a row that is "paused" while its state is not Paused gets its state's category back
//     (nothing pauses the jobs of a process that has just started);
//   - Retrying and Paused go back to the state they came from;
//   - Uploading with a session asks the service which chunks it holds and goes on after the
//     last of them (or to Completing when it holds them all, or back to CreatingSession when
//     the question fails); without a sign-in it is left for its step.
// Every other state is left for its step. One job's failure never stops the others; every
// failure is logged ("Failed to recover job" and the like).
//
// Threads: the processor's task.
#pragma once

#include <optional>
#include <string_view>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

void recover_incomplete_jobs(const UploadProcessor& processor);
Status recover_job(const UploadProcessor& processor, const db::UploadJobRow& job);

// The chunk after the highest key of a session's `chunks` that reads as a signed 32-bit
// decimal number; 1 when none does.
template <class Map>
std::int32_t next_chunk_after(const Map& chunks);

// One key as a signed 32-bit decimal ("+" or "-" allowed), or none.
std::optional<std::int32_t> read_chunk_key(std::string_view key);

template <class Map>
std::int32_t next_chunk_after(const Map& chunks) {
  std::optional<std::int32_t> highest;
  for (const auto& entry : chunks) {
    if (std::optional<std::int32_t> n = read_chunk_key(entry.first)) {
      if (!highest || *n > *highest) highest = n;
    }
  }
  if (!highest) return 1;
  // The highest possible key leaves no chunk after it; Completing follows for any job.
  return *highest == INT32_MAX ? INT32_MAX : *highest + 1;
}

}  // namespace kestro::upload
