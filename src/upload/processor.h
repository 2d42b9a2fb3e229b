// The upload processor: the long-lived task that drains `upload_jobs`.
//
// `run_upload_processor` waits in 2-second steps until a database connection can be had, runs
// the start-up recovery once (recovery.h), then repeats: wait for the wake-up or 5 seconds;
// while the service is unreachable mark the active jobs "paused" and wait again; once it is
// reachable again (or a step paused its job on a network failure meanwhile) make the paused
// jobs active; then one pass (`process_batch`).
//
// A pass takes the active and retrying jobs in id order and steps at most `batch_size` of them
// one after the other, each fully finished before the next. Jobs whose container (or its
// organisation) is paused or has a billing error, and retrying jobs still in their back-off
// (min(5 × 2^retry_count, 300) s since updated_at), are passed over without taking a place,
// so they never stall the jobs behind them. A Paused job is returned to its former state and
// stepped from the next pass on.
//
// The loop ends when the processor's `stop` token is cancelled (the application's end); no
// error ends it. Log target "kestro_desktop_lib::upload::processor".
//
// Threads: the task's own thread; it blocks on the application's clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/app_handle.h"
#include "app/session_hooks.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

inline constexpr auto kPollInterval = std::chrono::seconds(5);
inline constexpr auto kDatabaseWaitStep = std::chrono::seconds(2);

// The back-off of a retrying job with this count, in seconds.
std::int64_t retry_backoff_seconds(std::int32_t retry_count);

void run(const UploadProcessor& processor);
// One pass.
void process_batch(const UploadProcessor& processor);

// The hook the application assembly installs as `SessionHooks::run_upload_processor`.
void run_upload_processor(const app::AppHandle& app, app::UploadProcessorStart start);

}  // namespace kestro::upload
