#include "sync/writers/folder_writer.h"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "db/helpers/transfer_history_rows.h"
#include "db/records/projections.h"
#include "db/records/row_reader.h"
#include "db/sql/run.h"
#include "db/statements/node_records.h"
#include "mutations/temp_id.h"
#include "path/change_records.h"
#include "sync/writers/listing_transaction.h"
#include "sync/writers/node_kind.h"

namespace kestro::sync {
namespace {

// The stored name and parent of a listed folder.
using StoredFolder = db::TextPairRow;

class FolderListingWriter {
 public:
  FolderListingWriter(db::Connection& connection, const NodeKind& kind, const ListingScope& scope,
                      mutations::PendingSet& pending, const WriterEnvironment& env,
                      ListingStatements& statements)
      : connection_(connection),
        kind_(kind),
        scope_(scope),
        pending_(pending),
        env_(env),
        statements_(statements) {}

  // One query for the temporary rows at the listing's place (none when the container holds
  // none), one for the stored rows of the listed folders, then each folder in order.
  void write_all(std::span<const api::Folder> folders) {
    if (folders.empty()) return;
    load_temp_rows();
    load_stored_rows(folders);
    for (const api::Folder& folder : folders) write(folder);
  }

  // Container identifiers to enumerate again, in the order found (duplicates kept).
  std::vector<std::string> take_changed() { return std::move(changed_); }

 private:
  void write(const api::Folder& folder) {
    merge_temp_row(folder);
    if (const mutations::PendingEntry* entry =
            mutations::find_pending_job_for_node(pending_, folder.id)) {
      if (!settle_pending(folder, *entry)) return;
    }
    write_listed(folder);
  }

  void load_temp_rows() {
    temp_rows_ = statements_.load_temp_rows(connection_, kind_.folder_table, scope_.container_id,
                                            scope_.parent, kind_.select_temp_folder_containers,
                                            kind_.select_temp_folders_at);
  }

  void load_stored_rows(std::span<const api::Folder> folders) {
    std::vector<std::string> ids;
    ids.reserve(folders.size());
    for (const api::Folder& folder : folders) ids.push_back(folder.id);
    // A failed query finds no stored row, as a failed look-up of one did.
    Result<std::vector<db::Row>> rows = db::load_all(connection_, kind_.select_stored_folders(ids));
    if (!rows) return;
    stored_.reserve(rows->size());
    for (const db::Row& row : *rows) {
      std::string id;
      StoredFolder stored;
      if (db::RowReader(row).read(id, stored.first, stored.second)) {
        stored_.emplace(std::move(id), std::move(stored));
      }
    }
  }

  void merge_temp_row(const api::Folder& folder) {
    // The first temporary row at the place with the folder's name, in id order, as the
    // look-up of one row at a time found them.
    auto found = temp_rows_.find(folder.name);
    if (found == temp_rows_.end() || found->second.empty()) return;
    const std::string& first = found->second.front();
    if (!is_temp_id(first) || first == folder.id) return;
    const std::string temp_id = first;

    KESTRO_LOG_INFO(kind_.log_target, kind_.resolving_temp_folder, log::field("temp_id", temp_id),
                    log::field("real_id", folder.id), log::field("name", folder.name));
    // Each step runs whatever became of the one before: a child left under the temporary id
    // is better than jobs that name a folder the service does not know.
    if (Status merged = mutations::merge_temp_folder_into_real(connection_, kind_.container_type,
                                                               temp_id, folder.id);
        !merged) {
      KESTRO_LOG_ERROR(kind_.log_target, kind_.temp_folder_merge_failed,
                       log::field("temp_id", temp_id), log::field("error", merged.error()));
    } else {
      found->second.pop_front();
      // The merge moved the temporary folder's children under the listed id; the rows read
      // before it follow.
      for (auto& [id, stored] : stored_) {
        if (stored.second == temp_id) stored.second = folder.id;
      }
    }
    if (Status rewritten = mutations::resolve_temp_id_in_mutation_jobs(connection_, temp_id,
                                                                       folder.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in mutation jobs during sync",
                       log::field("temp_id", temp_id), log::field("error", rewritten.error()));
    }
    if (Status rewritten =
            mutations::resolve_temp_id_in_upload_jobs(connection_, temp_id, folder.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in upload jobs during sync",
                       log::field("temp_id", temp_id), log::field("error", rewritten.error()));
    }
  }

  // Applies the pending job's rule; true when the listed values are to be written.
  bool settle_pending(const api::Folder& folder, const mutations::PendingEntry& entry) {
    const auto* change = std::get_if<mutations::PendingChange>(&entry);
    if (change == nullptr) {
      // A deletion the service accepted before this walk, yet it lists the folder: the
      // deletion did not take, and the folder shows again.
      if (mutations::refute_pushed_deletion(pending_, folder.id)) return true;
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

  void write_listed(const api::Folder& folder) {
    if (auto found = stored_.find(folder.id);
        found != stored_.end() &&
        (found->second.first != folder.name || found->second.second != scope_.parent)) {
      const auto& [old_name, old_parent] = found->second;
      KESTRO_LOG_INFO(kind_.log_target, kind_.folder_changed, log::field("folder_id", folder.id),
                      log::field("old_name", old_name), log::field("new_name", folder.name),
                      log::field("old_parent", old_parent),
                      log::field("new_parent", scope_.parent));
      if (old_name != folder.name) {
        (void)db::insert_transfer_history_row(
            connection_,
            db::build_transfer_history_row("download", "completed", folder.name, 0,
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
    db::Insert upsert = kind_.upsert_folder(record);
    const std::string& text = statements_.upsert_text(&kind_.upsert_folder, upsert);
    const bool reusable = upsert.reusable();
    const std::vector<db::BindValue> binds = std::move(upsert).take_binds();
    if (Result<std::int64_t> written = connection_.execute(text, binds, reusable); !written) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to insert/update folder",
                       log::field("folder_id", folder.id), log::field("error", written.error()));
    }
  }

  db::Connection& connection_;
  const NodeKind& kind_;
  const ListingScope& scope_;
  mutations::PendingSet& pending_;
  const WriterEnvironment& env_;
  ListingStatements& statements_;
  ListingStatements::TempRowsByName temp_rows_;  // by name, in id order
  std::unordered_map<std::string, StoredFolder> stored_;                // by folder id
  std::vector<std::string> changed_;
};

}  // namespace

std::vector<std::string> write_listed_folders(db::Connection& connection, const ListingScope& scope,
                                              std::span<const api::Folder> folders,
                                              mutations::PendingSet& pending,
                                              const WriterEnvironment& env,
                                              ListingStatements& statements) {
  FolderListingWriter writer(connection, node_kind(scope.kind), scope, pending, env, statements);
  writer.write_all(folders);
  return writer.take_changed();
}

void record_changed_folders(const std::vector<std::string>& changed, const WriterEnvironment& env) {
  if (changed.empty()) return;
  if (const std::optional<std::filesystem::path> container = env.domain.container()) {
    path::record_changed_containers(*container, changed);
  }
}

Status upsert_listed_folders(db::Connection& connection, const ListingScope& scope,
                             std::span<const api::Folder> folders, mutations::PendingSet& pending,
                             const WriterEnvironment& env) {
  KESTRO_ASSIGN_OR_RETURN(db::ImmediateTransaction transaction,
                          begin_listing_transaction(connection));
  ListingStatements statements;
  const std::vector<std::string> changed =
      write_listed_folders(connection, scope, folders, pending, env, statements);
  KESTRO_TRY(commit_listing_transaction(transaction));
  // Only after the commit: a rolled-back rename would send the extension after a change the
  // database does not hold (the next listing sees it again and records it then).
  record_changed_folders(changed, env);
  return ok();
}

}  // namespace kestro::sync
