// Switching a locally created folder from its temporary identifier ("temp_" and a UUID) to the
// service's identifier, everywhere the shared database holds it: the folder row, the rows of
// its children, the queued mutation jobs and the targets of queued upload jobs.
//
// `finalize_mkdir_in_db` is the mutation job execution's whole switch, in one immediate
// transaction of its own on the given connection; when the node sync has already written the
// real folder row (it won the race) it merges instead of renaming. The other three operations
// are the node sync's pieces: they open, commit and roll back nothing, so their changes belong
// to the caller's transaction; the first failing statement ends each with SQLite's error.
//
// Identifiers are compared exactly; the LIKE selections only narrow the rows to look at.
// Times written are `mutation_job_time` of the clock. Log target
// "kestro_desktop_lib::mutations::temp_id". Threads: the thread that holds the connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/records/job_rows.h"
#include "db/sqlite/connection.h"

namespace kestro::mutations {

inline constexpr std::string_view kTempIdLogTarget = "kestro_desktop_lib::mutations::temp_id";

// The service's answer for the created folder, as far as the folder row takes it.
struct CreatedFolderValues {
  std::string version;
  std::string created;
  std::string modified;
};

// Fails with "Failed to begin transaction: <SQLite's text>" (nothing changed), with the first
// failing step's error (rolled back), or with "Failed to commit transaction: <SQLite's text>"
// (rolled back). Only `job.container_type` is used; a type other than "workspace" or "share" is
// logged at WARN and only the jobs are rewritten.
Status finalize_mkdir_in_db(db::Connection& connection, const db::MutationJobRow& job,
                            std::string_view temp_id, std::string_view real_id,
                            const CreatedFolderValues& folder,
                            const time::Clock& clock = time::system_clock());

// The real folder row exists already: hangs the temporary folder's children under it and drops
// the temporary row. The real row stays as it is.
Status merge_temp_folder_into_real(db::Connection& connection, std::string_view container_type,
                                   std::string_view temp_id, std::string_view real_id);

// Whether a mutation job of the node itself (its `node_id`) is still to end: queued, retrying,
// paused or pushed, as the database holds it now.
Result<bool> node_has_live_mutation_job(db::Connection& connection, std::string_view node_id);

// Every mutation job whose `node_id` is `temp_id` gets `real_id`; every job whose payload text
// holds `temp_id` gets the payload rewritten by `replace_string_in_json`.
Status resolve_temp_id_in_mutation_jobs(db::Connection& connection, std::string_view temp_id,
                                        std::string_view real_id,
                                        const time::Clock& clock = time::system_clock());

// Every upload job whose `target_json` holds `temp_id`, in statement order.
Result<std::vector<db::UploadJobRow>> load_upload_jobs_targeting(db::Connection& connection,
                                                                 std::string_view temp_id);

// Every upload job whose `target_json` holds `temp_id` gets it rewritten by
// `replace_string_in_json`.
Status resolve_temp_id_in_upload_jobs(db::Connection& connection, std::string_view temp_id,
                                      std::string_view real_id,
                                      const time::Clock& clock = time::system_clock());

// `json_text` with every string value equal to `from` replaced by `to` (member names are never
// changed), written back compact with every object's members in ascending byte order of their
// names. Text that is not valid JSON comes back unchanged. Never fails; any thread.
std::string replace_string_in_json(std::string_view json_text, std::string_view from,
                                   std::string_view to);

}  // namespace kestro::mutations
