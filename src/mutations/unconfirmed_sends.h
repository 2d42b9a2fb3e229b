// Mutation jobs sent to the service without a known outcome: left `Executing` by a run that
// ended with the call in flight, or failed without an answer of the service (no connection, a
// gateway's page). Their change may have arrived, so before such a job is sent again the
// service is asked what it already shows (execution.h).
//
// The marks are kept on disk beside the database they belong to, in its companion file
// "<database file name>-unconfirmed-sends" (so it goes with an old database file when that is
// removed), so that a mark outlives any number of restarts before the job is sent again. One
// line per job, "<id> <created_at>": a job is marked only while a row of that id with that
// `created_at` exists, so a mark never passes to another job. The file is owner-only (0600),
// replaced whole and atomically on every change, and removed when no mark is left.
//
// Threads: the mutation processor's task, the only one that changes the marks. Failures: a
// database without a file (in memory) keeps no marks; a file that cannot be read or written is
// an error naming it, which the callers log (the job then goes on as if it had no mark).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>

#include "core/error/error.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"

namespace kestro::mutations {

// The marks file of the database `connection` is on; none for a database without a file.
std::optional<std::filesystem::path> unconfirmed_sends_file(const db::Connection& connection);

// Marks the job: its last send may have reached the service.
Status mark_unconfirmed_send(const db::Connection& connection, const db::MutationJobRow& job);

// Whether the job is marked; its mark is removed (the send that follows settles it, and marks
// the job again when it too ends without an answer).
Result<bool> take_unconfirmed_send(const db::Connection& connection, const db::MutationJobRow& job);

// The start-up's part: marks `interrupted` (the jobs a run left `Executing`) and keeps the
// other marks only for jobs of `queued` (the rows that are still to be settled); answers the
// ids marked afterwards.
Result<std::set<std::int32_t>> keep_unconfirmed_sends(
    const db::Connection& connection, std::span<const db::MutationJobRow> queued,
    std::span<const db::MutationJobRow> interrupted);

}  // namespace kestro::mutations
