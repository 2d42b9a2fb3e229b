/*
 * Answers whether the service already has a job's file by comparing a folder listing with the
 * job's SHA-256. Both yes/no questions take one path: the target gives the folder and, for a
 * replacement, the file's identifier; the listing of that folder is fetched; a listed file must
 * then match in identity and in hash. The local database is read just for replacements, and that
 * connection is released before the listing is requested. A missing hash, folder or listing gives
 * false, so a true answer rests on an entry that was seen.
 */
#include "upload/already_completed.h"

#include <optional>
#include <string>
#include <variant>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/node_rows.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "jobs/upload/state.h"
#include "kestro/api/error.h"
#include "kestro/api/storage/folder_list.h"
#include "upload/shared.h"

namespace kestro::upload {
namespace {

// The folder to look in and the file to look for (its identifier, or else its name).
struct Expected {
  std::string folder_id;
  // Set for a replacement, empty for a new file; find_listed_upload chooses its way of matching by
  // it.
  std::optional<std::string> file_id;
};

std::optional<Expected> expected_file(const UploadProcessor& processor,
                                      const UploadTarget& target) {
  // For an addition the target's node is the folder itself, so no database read is needed.
  if (std::holds_alternative<AddToWorkspace>(target) ||
      std::holds_alternative<AddToShare>(target)) {
    return Expected{target_node_id(target), std::nullopt};
  }
  // A replaced file is looked for in the folder the mirror has it in.
  std::optional<db::PooledConnection> connection = processor.app.state().get_pooled_connection();
  if (!connection) return std::nullopt;
  const std::string& file_id = target_node_id(target);
  if (targets_workspace(target)) {
    Result<db::WorkspaceFileRow> row = db::load_first_record(
        **connection, db::select_workspace_file_by_id(file_id), db::decode_workspace_file_row);
    // Without a mirror row the parent folder is unknown, and the callers then answer false instead
    // of searching elsewhere.
    if (!row) return std::nullopt;
    return Expected{row->parent, file_id};
  }
  Result<db::ShareFileRow> row = db::load_first_record(
      **connection, db::select_share_file_by_id(file_id), db::decode_share_file_row);
  if (!row) return std::nullopt;
  return Expected{row->parent, file_id};
}

}  // namespace

Result<std::optional<api::File>> find_listed_upload(const UploadProcessor& processor,
                                                    const db::UploadJobRow& job,
                                                    const UploadTarget& target,
                                                    const std::string& token,
                                                    const std::string& folder_id,
                                                    const std::optional<std::string>& file_id) {
  KESTRO_ASSIGN_OR_RETURN(
      api::FolderListing listed,
      api::storage_folder_list(
          processor.app.api(), token,
          targets_workspace(target) ? api::ContainerType::Workspace : api::ContainerType::Share,
          target_container_id(target), folder_id, processor.stop));
  for (api::File& file : listed.files) {
    // With an identifier the name is ignored, so a replaced file listed under another name still
    // matches; without one, the name must equal the job's.
    const bool same_file = file_id ? file.id == *file_id : file.name == job.file_name;
    // The hash must agree as well: a "report.txt" with other contents is passed over and the
    // search goes on. Moving the entry out is fine because the listing is local and the loop ends
    // here.
    if (same_file && file.hash == job.file_hash) return std::optional(std::move(file));
  }
  // An empty optional inside a success means the folder was read without a match; callers test for
  // an error first and for this second.
  return std::optional<api::File>();
}

bool upload_already_completed(const UploadProcessor& processor, const db::UploadJobRow& job,
                              const std::string& token, const Error& refusal) {
  const std::optional<api::KestroApiError> api_error = api::find_kestro_api_error(refusal);
  if (!api_error || api_error->api_error.code != api::kCodeUploadSessionInvalid) return false;
  // This check and the target check below need no network, so a job that cannot be matched costs
  // no listing.
  if (job.file_hash.empty()) return false;
  Result<UploadTarget> target = parse_upload_target(job.target_json);
  if (!target || has_unresolved_temp_id(*target)) return false;
  const std::optional<Expected> expected = expected_file(processor, *target);
  if (!expected) return false;
  Result<std::optional<api::File>> listed =
      find_listed_upload(processor, job, *target, token, expected->folder_id, expected->file_id);
  if (!listed) {
    KESTRO_LOG_WARN(kProcessorTarget, "Failed to look for an upload the service may have completed",
                    log::field("job_id", job.id), log::field("error", listed.error()));
    return false;
  }
  if (!*listed) return false;
  KESTRO_LOG_INFO(kProcessorTarget, "Upload already completed on the service",
                  log::field("job_id", job.id), log::field("file_id", (*listed)->id));
  return true;
}

bool file_already_on_service(const UploadProcessor& processor, const db::UploadJobRow& job,
                             const std::string& token, const UploadTarget& target) {
  if (job.file_hash.empty() || has_unresolved_temp_id(target)) return false;
  const std::optional<Expected> expected = expected_file(processor, target);
  // An identifier marks a replacement, whose file is expected in the listing anyway; this question
  // concerns new files.
  if (!expected || expected->file_id) return false;
  Result<std::optional<api::File>> listed =
      find_listed_upload(processor, job, target, token, expected->folder_id, std::nullopt);
  if (!listed) {
    KESTRO_LOG_WARN(kProcessorTarget, "Failed to look for a new file the service may hold",
                    log::field("job_id", job.id), log::field("error", listed.error()));
    return false;
  }
  if (!*listed) return false;
  KESTRO_LOG_INFO(kProcessorTarget, "The service already holds the new file, it is done",
                  log::field("job_id", job.id), log::field("file_id", (*listed)->id));
  return true;
}

}  // namespace kestro::upload
