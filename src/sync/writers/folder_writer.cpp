#include "sync/writers/folder_writer.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "db/records/projections.h"
#include "db/sql/run.h"
#include "db/statements/node_records.h"
#include "mutations/change_records.h"
#include "mutations/temp_id.h"
#include "sync/writers/listing_transaction.h"
#include "sync/writers/node_kind.h"
#include "sync/writers/transfer_history.h"

namespace kestro::sync {
namespace {

class FolderListingWriter {
 public:
  FolderListingWriter(db::Connection& connection, const NodeKind& kind, const ListingScope& scope,
                      mutations::PendingSet& pending, const WriterEnvironment& env)
      : connection_(connection), kind_(kind), scope_(scope), pending_(pending), env_(env) {}

  void write(const api::Folder& folder) {
    merge_temp_row(folder);
    if (const mutations::PendingEntry* entry =
            mutations::find_pending_job_for_node(pending_, folder.id)) {
      if (!settle_pending(folder, *entry)) return;
    }
    write_listed(folder);
  }

  // Container identifiers to enumerate again, in the order found (duplicates kept).
  std::vector<std::string> take_changed() { return std::move(changed_); }

 private:
  void merge_temp_row(const api::Folder& folder) {
    Result<std::optional<db::Row>> found = db::load_first(
        connection_, kind_.select_temp_folder(scope_.container_id, scope_.parent, folder.name));
    if (!found || !*found) return;
    Result<std::string> temp_id = db::decode_text_row(**found);
    if (!temp_id || !is_temp_id(*temp_id) || *temp_id == folder.id) return;

    KESTRO_LOG_INFO(kind_.log_target, kind_.resolving_temp_folder, log::field("temp_id", *temp_id),
                    log::field("real_id", folder.id), log::field("name", folder.name));
    // Each step runs whatever became of the one before: a child left under the temporary id
    // is better than jobs that name a folder the service does not know.
    if (Status merged = mutations::merge_temp_folder_into_real(connection_, kind_.container_type,
                                                               *temp_id, folder.id);
        !merged) {
      KESTRO_LOG_ERROR(kind_.log_target, kind_.temp_folder_merge_failed,
                       log::field("temp_id", *temp_id), log::field("error", merged.error()));
    }
    if (Status rewritten = mutations::resolve_temp_id_in_mutation_jobs(connection_, *temp_id,
                                                                       folder.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in mutation jobs during sync",
                       log::field("temp_id", *temp_id), log::field("error", rewritten.error()));
    }
    if (Status rewritten =
            mutations::resolve_temp_id_in_upload_jobs(connection_, *temp_id, folder.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in upload jobs during sync",
                       log::field("temp_id", *temp_id), log::field("error", rewritten.error()));
    }
  }

  // Applies the pending job's rule; true when the listed values are to be written.
  bool settle_pending(const api::Folder& folder, const mutations::PendingEntry& entry) {
    const auto* change = std::get_if<mutations::PendingChange>(&entry);
    if (change == nullptr) {
      // A delete or transfer is on its way: not even the stamp, so the folder does not return.
      mutations::mark_node_seen(pending_, folder.id);
      return false;
    }
    switch (mutations::compare_listed_node(*change, folder.name, scope_.parent)) {
      case mutations::ListingComparison::Confirmed:
        mutations::mark_job_confirmed(pending_, change->job_id);
        break;
      case mutations::ListingComparison::Conflicted:
        KESTRO_LOG_WARN(kind_.log_target, kind_.folder_conflict, log::field("node_id", folder.id),
                        log::field("job_id", change->job_id));
        mutations::mark_job_conflicted(pending_, change->job_id);
        return true;
      case mutations::ListingComparison::Unchanged:
        break;
    }
    if (Result<std::int64_t> updated =
            db::execute(connection_, kind_.update_folder_refreshed(scope_.refreshed, folder.id));
        !updated) {
      KESTRO_LOG_ERROR(kind_.log_target, kind_.folder_refresh_failed,
                       log::field("folder_id", folder.id), log::field("error", updated.error()));
    }
    return false;
  }

  std::optional<db::TextPairRow> stored_row(const api::Folder& folder) {
    Result<std::optional<db::Row>> row =
        db::load_first(connection_, kind_.select_folder_name_and_parent(folder.id));
    if (!row || !*row) return std::nullopt;
    Result<db::TextPairRow> decoded = db::decode_text_pair_row(**row);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  void write_listed(const api::Folder& folder) {
    if (const std::optional<db::TextPairRow> stored = stored_row(folder);
        stored && (stored->first != folder.name || stored->second != scope_.parent)) {
      const auto& [old_name, old_parent] = *stored;
      KESTRO_LOG_INFO(kind_.log_target, kind_.folder_changed, log::field("folder_id", folder.id),
                      log::field("old_name", old_name), log::field("new_name", folder.name),
                      log::field("old_parent", old_parent),
                      log::field("new_parent", scope_.parent));
      if (old_name != folder.name) {
        (void)insert_transfer_history_row(
            connection_, build_transfer_history_row("download", "completed", folder.name, 0,
                                                    kind_.history_workspace_id(scope_.container_id),
                                                    kind_.history_share_id(scope_.container_id),
                                                    std::nullopt, "rename", old_name, env_.clock));
      }
      changed_.push_back(kind_.folder_identifier(scope_.container_id, old_parent));
      if (old_parent != scope_.parent) {
        changed_.push_back(kind_.folder_identifier(scope_.container_id, scope_.parent));
      }
    }

    db::NodeFolderRecord record;
    record.folder_id = folder.id;
    record.container_id = scope_.container_id;
    record.refreshed = scope_.refreshed;
    record.name = folder.name;
    record.parent = scope_.parent;
    record.version = folder.version;
    record.created = folder.created;
    record.modified = folder.modified;
    record.restricted = folder.restricted;
    record.dmca = folder.dmca;
    record.locked = folder.locked;
    record.is_share_root = folder.is_share_root;
    record.linked_share_id = folder.share_id;
    if (folder.lock_info && !folder.lock_info->is_null()) {
      record.lock_info = json::write_value(*folder.lock_info);
    }
    if (Result<std::int64_t> written = db::execute(connection_, kind_.upsert_folder(record));
        !written) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to insert/update folder",
                       log::field("folder_id", folder.id), log::field("error", written.error()));
    }
  }

  db::Connection& connection_;
  const NodeKind& kind_;
  const ListingScope& scope_;
  mutations::PendingSet& pending_;
  const WriterEnvironment& env_;
  std::vector<std::string> changed_;
};

}  // namespace

std::vector<std::string> write_listed_folders(db::Connection& connection, const ListingScope& scope,
                                              std::span<const api::Folder> folders,
                                              mutations::PendingSet& pending,
                                              const WriterEnvironment& env) {
  FolderListingWriter writer(connection, node_kind(scope.kind), scope, pending, env);
  for (const api::Folder& folder : folders) writer.write(folder);
  return writer.take_changed();
}

void record_changed_folders(const std::vector<std::string>& changed, const WriterEnvironment& env) {
  if (changed.empty()) return;
  if (const std::optional<std::filesystem::path> container = env.domain.container()) {
    mutations::record_changed_containers(*container, changed);
  }
}

Status upsert_listed_folders(db::Connection& connection, const ListingScope& scope,
                             std::span<const api::Folder> folders, mutations::PendingSet& pending,
                             const WriterEnvironment& env) {
  KESTRO_ASSIGN_OR_RETURN(db::ImmediateTransaction transaction,
                          begin_listing_transaction(connection));
  const std::vector<std::string> changed =
      write_listed_folders(connection, scope, folders, pending, env);
  KESTRO_TRY(commit_listing_transaction(transaction));
  // Only after the commit: a rolled-back rename would send the extension after a change the
  // database does not hold (the next listing sees it again and records it then).
  record_changed_folders(changed, env);
  return ok();
}

}  // namespace kestro::sync
