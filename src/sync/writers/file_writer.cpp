#include "sync/writers/file_writer.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/time/parse.h"
#include "db/helpers/transfer_history_rows.h"
#include "db/records/projections.h"
#include "db/records/row_reader.h"
#include "db/sql/run.h"
#include "db/statements/node_records.h"
#include "mutations/enqueue.h"
#include "mutations/temp_id.h"
#include "path/change_records.h"
#include "sync/writers/listing_transaction.h"
#include "sync/writers/node_kind.h"
#include "vfs/file_provider/signals.h"

namespace kestro::sync {
namespace {

// How long a file may stay empty on the service before its deletion is queued: an upload that
// created the file and has not written its bytes yet gets this long to finish.
constexpr std::chrono::seconds kZeroByteGrace{300};

std::optional<std::string> compact_json(const std::optional<json::Value>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return json::write_value(*value);
}

// The stored name and zero-byte stamp of a listed file.
using StoredFile = db::TextAndOptionalTextRow;

class FileListingWriter {
 public:
  FileListingWriter(db::Connection& connection, const NodeKind& kind, const ListingScope& scope,
                    mutations::PendingSet& pending, const WriterEnvironment& env,
                    ListingStatements& statements)
      : connection_(connection),
        kind_(kind),
        scope_(scope),
        pending_(pending),
        env_(env),
        statements_(statements) {}

  // One query for the temporary rows at the listing's place (none when the container holds
  // none), one for the stored rows of the listed files, then each file in order.
  void write_all(std::span<const ListedFile> files) {
    if (files.empty()) return;
    load_temp_rows();
    load_stored_rows(files);
    for (const ListedFile& file : files) write(file);
  }

  // Temporary ids removed in this listing, for the records made once it has committed.
  std::vector<std::string> take_resolved_temps() { return std::move(resolved_temps_); }

 private:
  void write(const ListedFile& file) {
    resolve_temp_row(file);
    if (const mutations::PendingEntry* entry =
            mutations::find_pending_job_for_node(pending_, file.id)) {
      if (!settle_pending(file, *entry)) return;
    }
    write_listed(file);
  }

  void load_temp_rows() {
    temp_rows_ = statements_.load_temp_rows(connection_, kind_.file_table, scope_.container_id,
                                            scope_.parent, kind_.select_temp_file_containers,
                                            kind_.select_temp_files_at);
  }

  void load_stored_rows(std::span<const ListedFile> files) {
    std::vector<std::string> ids;
    ids.reserve(files.size());
    for (const ListedFile& file : files) ids.push_back(file.id);
    // A failed query finds no stored row, as a failed look-up of one did.
    Result<std::vector<db::Row>> rows = db::load_all(connection_, kind_.select_stored_files(ids));
    if (!rows) return;
    stored_.reserve(rows->size());
    for (const db::Row& row : *rows) {
      std::string id;
      StoredFile stored;
      if (db::RowReader(row).read(id, stored.first, stored.second)) {
        stored_.emplace(std::move(id), std::move(stored));
      }
    }
  }

  void resolve_temp_row(const ListedFile& file) {
    // The first temporary row at the place with the file's name, in id order, as the look-up
    // of one row at a time found them.
    auto found = temp_rows_.find(file.name);
    if (found == temp_rows_.end() || found->second.empty()) return;
    const std::string& first = found->second.front();
    if (!is_temp_id(first) || first == file.id) return;
    std::string temp_id = first;
    found->second.pop_front();

    KESTRO_LOG_INFO(kind_.log_target, kind_.resolving_temp_file, log::field("temp_id", temp_id),
                    log::field("real_id", file.id), log::field("name", file.name));
    if (Result<std::int64_t> deleted = db::execute(connection_, kind_.delete_file(temp_id));
        !deleted) {
      KESTRO_LOG_ERROR(kind_.log_target, kind_.temp_file_delete_failed,
                       log::field("temp_id", temp_id), log::field("error", deleted.error()));
      found->second.push_front(std::move(temp_id));  // still there: the next one meets it
      return;
    }
    // Jobs queued for the file while it was only local (an edit waiting for upload, a rename)
    // would otherwise name an item the service never heard of.
    if (Status rewritten =
            mutations::resolve_temp_id_in_mutation_jobs(connection_, temp_id, file.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in mutation jobs during sync",
                       log::field("temp_id", temp_id), log::field("error", rewritten.error()));
    }
    if (Status rewritten =
            mutations::resolve_temp_id_in_upload_jobs(connection_, temp_id, file.id, env_.clock);
        !rewritten) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to resolve temp ID in upload jobs during sync",
                       log::field("temp_id", temp_id), log::field("error", rewritten.error()));
    }
    resolved_temps_.push_back(std::move(temp_id));
  }

  // Applies the pending job's rule; true when the listed values are to be written.
  bool settle_pending(const ListedFile& file, const mutations::PendingEntry& entry) {
    const auto* change = std::get_if<mutations::PendingChange>(&entry);
    if (change == nullptr) {
      // A deletion the service accepted before this walk, yet it lists the file: the deletion
      // did not take, and the file shows again.
      if (mutations::refute_pushed_deletion(pending_, file.id)) return true;
      // A delete or transfer is on its way: the listing must not bring the file back.
      mutations::mark_node_seen(pending_, file.id);
      return false;
    }
    switch (mutations::compare_listed_node(*change, file.name, scope_.parent)) {
      case mutations::ListingComparison::Confirmed:
        mutations::mark_job_confirmed(pending_, change->job_id);
        break;
      case mutations::ListingComparison::Conflicted:
        KESTRO_LOG_WARN(kind_.log_target, kind_.file_conflict, log::field("node_id", file.id),
                        log::field("job_id", change->job_id));
        mutations::mark_job_conflicted(pending_, change->job_id);
        return true;
      case mutations::ListingComparison::Unchanged:
        break;
    }
    refresh_only(file);
    return false;
  }

  void refresh_only(const ListedFile& file) {
    if (Result<std::int64_t> updated =
            db::execute(connection_, kind_.update_file_refreshed(scope_.refreshed, file.id));
        !updated) {
      KESTRO_LOG_ERROR(kind_.log_target, kind_.file_refresh_failed, log::field("file_id", file.id),
                       log::field("error", updated.error()));
    }
  }

  const StoredFile* stored_row(const ListedFile& file) const {
    auto found = stored_.find(file.id);
    return found == stored_.end() ? nullptr : &found->second;
  }

  bool grace_period_over(std::string_view zero_since) const {
    Result<time::UtcTime> since = time::parse_rfc3339(zero_since);
    if (!since) return false;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(env_.clock.utc_now() - *since);
    return elapsed >= kZeroByteGrace;
  }

  void write_listed(const ListedFile& file) {
    const StoredFile* stored = stored_row(file);
    if (stored != nullptr && stored->first != file.name) {
      // A failed history row is no reason to skip the file.
      (void)db::insert_transfer_history_row(
          connection_,
          db::build_transfer_history_row("download", "completed", file.name, file.size,
                                         kind_.history_workspace_id(scope_.container_id),
                                         kind_.history_share_id(scope_.container_id), std::nullopt,
                                         "rename", stored->first, env_.clock));
    }

    std::optional<std::string> zero_since;
    if (file.size == 0) {
      const std::optional<std::string>* kept = stored != nullptr ? &stored->second : nullptr;
      if (kept == nullptr || !kept->has_value()) {
        zero_since = scope_.refreshed;
      } else if (grace_period_over(**kept)) {
        KESTRO_LOG_INFO(kind_.log_target, kind_.zero_byte_delete, log::field("file_id", file.id),
                        log::field("file_name", file.name), log::field("zero_since", **kept));
        if (Result<mutations::QueuedDelete> queued =
                mutations::enqueue_delete(connection_, kind_.container_type, scope_.container_id,
                                          "file", file.id, env_.clock);
            !queued) {
          KESTRO_LOG_ERROR(kind_.log_target, "Failed to enqueue delete for 0-byte file",
                           log::field("file_id", file.id), log::field("error", queued.error()));
        }
        return;
      } else {
        zero_since = **kept;
      }
    }

    db::NodeFileRecord record;
    record.file_id = file.id;
    record.container_id = scope_.container_id;
    record.refreshed = scope_.refreshed;
    record.name = file.name;
    record.parent = scope_.parent;
    record.version = file.version;
    record.created = file.created;
    record.modified = file.modified;
    record.size = file.size;
    record.hash = file.hash;
    record.hash_algo = file.hash_algo;
    record.mimetype = file.mimetype;
    record.mimecategory = file.mimecategory;
    record.restricted = file.restricted;
    record.dmca = file.dmca;
    record.locked = file.locked;
    record.lock_info = compact_json(file.lock_info);
    record.metadata = compact_json(file.metadata);
    record.node_type = file.is_note ? "note" : "file";
    record.zero_since = std::move(zero_since);
    db::Insert upsert = kind_.upsert_file(record);
    const std::string& text = statements_.upsert_text(&kind_.upsert_file, upsert);
    const bool reusable = upsert.reusable();
    const std::vector<db::BindValue> binds = std::move(upsert).take_binds();
    if (Result<std::int64_t> written = connection_.execute(text, binds, reusable); !written) {
      KESTRO_LOG_ERROR(kind_.log_target, "Failed to insert/update file",
                       log::field("file_id", file.id), log::field("error", written.error()));
    }
  }

  db::Connection& connection_;
  const NodeKind& kind_;
  const ListingScope& scope_;
  mutations::PendingSet& pending_;
  const WriterEnvironment& env_;
  ListingStatements& statements_;
  ListingStatements::TempRowsByName temp_rows_;  // by name, in id order
  std::unordered_map<std::string, StoredFile> stored_;                  // by file id
  std::vector<std::string> resolved_temps_;
};

// Tells the extension, once the rows are committed, that the temporary items are gone.
void record_resolved_temps(const NodeKind& kind, const std::vector<std::string>& temp_ids,
                           const WriterEnvironment& env) {
  if (temp_ids.empty()) return;
  const std::optional<std::filesystem::path> container = env.domain.container();
  if (!container) return;
  for (const std::string& temp_id : temp_ids) {
    path::record_resolved_temp(*container, std::string(kind.file_identifier_prefix) + temp_id);
  }
  vfs::file_provider::signal_file_provider_changes(env.domain);
}

}  // namespace

std::vector<std::string> write_listed_files(db::Connection& connection, const ListingScope& scope,
                                            std::span<const ListedFile> files,
                                            mutations::PendingSet& pending,
                                            const WriterEnvironment& env,
                                            ListingStatements& statements) {
  FileListingWriter writer(connection, node_kind(scope.kind), scope, pending, env, statements);
  writer.write_all(files);
  return writer.take_resolved_temps();
}

void record_resolved_file_temps(api::ContainerType kind, const std::vector<std::string>& temp_ids,
                                const WriterEnvironment& env) {
  record_resolved_temps(node_kind(kind), temp_ids, env);
}

Status upsert_listed_files(db::Connection& connection, const ListingScope& scope,
                           std::span<const ListedFile> files, mutations::PendingSet& pending,
                           const WriterEnvironment& env) {
  KESTRO_ASSIGN_OR_RETURN(db::ImmediateTransaction transaction,
                          begin_listing_transaction(connection));
  ListingStatements statements;
  const std::vector<std::string> resolved =
      write_listed_files(connection, scope, files, pending, env, statements);
  KESTRO_TRY(commit_listing_transaction(transaction));
  record_resolved_file_temps(scope.kind, resolved, env);
  return ok();
}

Status upsert_workspace_files(db::Connection& connection, const ListingScope& scope,
                              std::span<const ListedFile> files, mutations::PendingSet& pending,
                              const WriterEnvironment& env) {
  ListingScope workspace = scope;
  workspace.kind = api::ContainerType::Workspace;
  return upsert_listed_files(connection, workspace, files, pending, env);
}

Status upsert_share_files(db::Connection& connection, const ListingScope& scope,
                          std::span<const ListedFile> files, mutations::PendingSet& pending,
                          const WriterEnvironment& env) {
  ListingScope share = scope;
  share.kind = api::ContainerType::Share;
  return upsert_listed_files(connection, share, files, pending, env);
}

}  // namespace kestro::sync
