// What follows when a step of a mutation job fails: the failure is classified in a fixed
// order and the job's next state stored.
//
//   1. billing (API codes 1688, 1695, 1696): `Failed`, and the billing error is recorded on the
//      job's container, whose gate then holds its jobs back;
//   2. authentication (10008, 10011): one shared token refresh; refreshed: back to `Pending`;
//      nobody signed in any more (a sign-out while the job was under way): back to `Pending`,
//      where it waits for the user's next sign-in; the sign-in refused: `Failed`
//      "Authentication expired"; the refresh could not
//      reach the service: classified further from 3;
//   3. network (the error text holds one of the transport failure patterns): `Paused`, and the
//      shared online flag is cleared so that both processors pause until the connectivity
//      monitor sees the service again;
//   4. non-retryable (code 164299, or an HTTP status 400-499 other than 401, 402, 429):
//      `Failed`;
//   5. anything else: `Retrying` with the retry count + 1 (back-off min(5 × 2^n, 300) s), or
//      `Failed` "Max retries exceeded: …" once the count reaches `max_retries`.
// The error text is the failure's alternate form ("outer: inner: cause").
//
// Log target "kestro_desktop_lib::mutations::processor". Threads: the processor's task (the
// refresh blocks). Nothing here fails: a state that cannot be stored leaves the job
// `Executing`, to be processed again on the next pass.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"
#include "kestro/api/error.h"
#include "mutations/processor.h"

namespace kestro::mutations {

// True when the job ended `Failed`.
bool handle_mutation_step_error(const MutationProcessor& processor, const db::MutationJobRow& job,
                                const Error& error);

// `retry_count` + 1 and a fresh `updated_at` on the job's row.
Status increment_mutation_retry_count(db::Connection& connection, std::int32_t job_id,
                                      const time::Clock& clock = time::system_clock());

// Whether `error_text` holds one of the texts of a failure to reach the service
// ("connection refused", "dns error", "timed out", "connect error", "os error 111", ...).
bool is_network_error_text(std::string_view error_text);

// Code 164299, or an HTTP status from 400 to 499 other than 401, 402 and 429.
bool is_non_retryable(const api::KestroApiError& error);

}  // namespace kestro::mutations
