/*
 * Decides whether a queued mutation job can go out now, by looking in the database for whatever
 * could still create the temporary identifiers it names. temporary_dependencies picks those
 * identifiers from the job and its payload, and check_temporary_dependencies takes each through
 * folder creations, then uploads of a new file, then other uploads and local rows. A definite
 * failure ends the walk at once, while a reason to wait is only remembered until the remaining
 * identifiers have been looked at. A failed query returns its error straight away.
 */
#include "jobs/mutations/dependencies.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <variant>

#include "db/records/load.h"
#include "db/sql/run.h"
#include "db/statements/mutation_jobs.h"
#include "db/statements/share_nodes.h"
#include "db/statements/upload_jobs.h"
#include "db/statements/workspace_nodes.h"
#include "jobs/mutations/temp_id.h"
#include "jobs/upload/file_creation.h"

namespace kestro::mutations {
namespace {

// None means the jobs settle nothing: there is no such creation, or, for a file, the uploads have
// ended and at least one completed. The caller then goes on to the next source.
enum class Creation { None, Queued, Failed };

// The state of the folder creations of `temp_id`: queued while one has not failed.
Result<Creation> folder_creation(db::Connection& connection, const std::string& temp_id) {
  KESTRO_ASSIGN_OR_RETURN(
      std::vector<db::MutationJobRow> jobs,
      db::load_all_records(connection, db::select_mutation_jobs_referencing_node(temp_id),
                           db::decode_mutation_job_row));
  Creation found = Creation::None;
  for (const db::MutationJobRow& row : jobs) {
    // Only a Mkdir whose own node is temp_id can create it. A rename of it, or the Mkdir of a
    // child that names it as parent, does not count.
    if (row.node_id != temp_id || row.mutation_type != mutation_type_of(PayloadMkdir{})) continue;
    // One live creation outweighs failed ones in any row order: Failed then Active gives Queued,
    // and so does Active then Failed.
    if (row.status_category != db::to_text(db::MutationStatusCategory::Failed)) {
      return Creation::Queued;
    }
    found = Creation::Failed;
  }
  return found;
}

bool upload_ended(const db::UploadJobRow& job) {
  return job.status_category == db::to_text(db::UploadStatusCategory::Failed) ||
         job.status_category == db::to_text(db::UploadStatusCategory::Completed);
}

// The state of the uploads that create the new file `temp_id`: queued while one has not ended,
// failed when every one failed. A completed one has made the file, which the sync takes for
// the local row (or the upload has already carried the jobs to the file's identifier).
Result<Creation> file_creation(db::Connection& connection, const std::string& temp_id) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<db::UploadJobRow> jobs,
                          upload::load_file_creation_jobs(connection, temp_id));
  if (std::ranges::any_of(jobs, [](const db::UploadJobRow& job) { return !upload_ended(job); })) {
    return Creation::Queued;
  }
  const bool all_failed = std::ranges::all_of(jobs, [](const db::UploadJobRow& job) {
    return job.status_category == db::to_text(db::UploadStatusCategory::Failed);
  });
  // all_of holds for an empty list, so without the emptiness test an identifier with no uploads
  // would count as failed. One failed and one completed upload give None.
  return !jobs.empty() && all_failed ? Creation::Failed : Creation::None;
}

// Whether an upload job that has not ended targets `temp_id` (a new file's own id, or the
// folder it goes into).
Result<bool> upload_pending(db::Connection& connection, const std::string& temp_id) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<db::UploadJobRow> jobs,
                          load_upload_jobs_targeting(connection, temp_id));
  for (const db::UploadJobRow& job : jobs) {
    if (!upload_ended(job)) return true;
  }
  return false;
}

// The identifier does not tell whether it belongs to a folder or a file, in a workspace or a
// share, so the four lookups run in turn until one finds a row.
Result<bool> node_row_exists(db::Connection& connection, const std::string& id) {
  const std::array<db::Select, 4> lookups = {
      db::select_workspace_folder_by_id(id), db::select_workspace_file_by_id(id),
      db::select_share_folder_by_id(id), db::select_share_file_by_id(id)};
  for (const db::Select& lookup : lookups) {
    KESTRO_ASSIGN_OR_RETURN(std::optional<db::Row> row, db::load_first(connection, lookup));
    if (row) return true;
  }
  return false;
}

// An upload may still create the node, or the sync take a listed node for its row.
Result<bool> may_still_appear(db::Connection& connection, const std::string& temp_id) {
  KESTRO_ASSIGN_OR_RETURN(bool uploading, upload_pending(connection, temp_id));
  if (uploading) return true;
  return node_row_exists(connection, temp_id);
}

}  // namespace

std::vector<std::string> temporary_dependencies(const db::MutationJobRow& job,
                                                const MutationPayload& payload) {
  std::vector<std::string> ids;
  const auto add = [&](const std::string& id) {
    if (is_temporary_identifier(id)) ids.push_back(id);
  };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // A Mkdir names only its parent. Listing its own node would make it find its own unfailed
        // job in folder_creation and wait for itself without end.
        if constexpr (std::is_same_v<P, PayloadMkdir>) {
          add(p.parent_id);
        } else {
          add(job.node_id);
          if constexpr (std::is_same_v<P, PayloadMove> || std::is_same_v<P, PayloadRenameAndMove>) {
            add(p.new_parent_id);
          } else if constexpr (std::is_same_v<P, PayloadTransfer>) {
            add(p.dest_parent_id);
          }
        }
      },
      payload);
  return ids;
}

Result<DependencyCheck> check_temporary_dependencies(db::Connection& connection,
                                                     const db::MutationJobRow& job,
                                                     const MutationPayload& payload) {
  // Holds the first identifier to wait for. The loop goes on after it because a later one may
  // fail: moving temp_a, still queued, into temp_b, whose creation failed, gives Fail for temp_b
  // and not Wait.
  std::optional<DependencyCheck> waiting;
  for (const std::string& temp_id : temporary_dependencies(job, payload)) {
    KESTRO_ASSIGN_OR_RETURN(Creation creation, folder_creation(connection, temp_id));
    if (creation == Creation::Queued) {
      if (!waiting) waiting = DependencyCheck{DependencyVerdict::Wait, temp_id, {}};
      continue;
    }
    if (creation == Creation::Failed) {
      return DependencyCheck{
          DependencyVerdict::Fail, temp_id,
          fmt::format("Folder {} was never created on the service: its creation failed", temp_id)};
    }
    KESTRO_ASSIGN_OR_RETURN(Creation upload, file_creation(connection, temp_id));
    if (upload == Creation::Queued) {
      if (!waiting) waiting = DependencyCheck{DependencyVerdict::Wait, temp_id, {}};
      continue;
    }
    if (upload == Creation::Failed) {
      if (std::holds_alternative<PayloadDelete>(payload) && temp_id == job.node_id) {
        return DependencyCheck{DependencyVerdict::NothingToDo, temp_id, {}};
      }
      return DependencyCheck{
          DependencyVerdict::Fail, temp_id,
          fmt::format("File {} was never created on the service: its upload failed", temp_id)};
    }
    // Reached when neither source is queued or failed, for instance after a completed upload whose
    // local row still carries the temporary identifier.
    KESTRO_ASSIGN_OR_RETURN(bool may_appear, may_still_appear(connection, temp_id));
    if (may_appear) {
      if (!waiting) waiting = DependencyCheck{DependencyVerdict::Wait, temp_id, {}};
      continue;
    }
    if (std::holds_alternative<PayloadDelete>(payload) && temp_id == job.node_id) {
      return DependencyCheck{DependencyVerdict::NothingToDo, temp_id, {}};
    }
    return DependencyCheck{
        DependencyVerdict::Fail, temp_id,
        fmt::format("Node {} was never created on the service and nothing is left to create it",
                    temp_id)};
  }
  // A job without temporary identifiers skips the loop, runs no query and gets the default
  // verdict, Ready.
  if (waiting) return *waiting;
  return DependencyCheck{};
}

}  // namespace kestro::mutations
