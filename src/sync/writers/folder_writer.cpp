/*
 * Writes the subfolders of one listing into the folder table by plugging folder-specific steps
 * into ListingTableWriter. The template loads the stored rows, then for each folder may call
 * absorb_temp_row and, unless a pending job holds the folder back, write_listed. Both steps share
 * the writer's map of stored rows, so changes are judged against values read before the loop.
 * Identifiers of changed containers gather in the writer and reach the change records only after
 * the commit.
 */
#include "sync/writers/folder_writer.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "db/records/projections.h"
#include "db/statements/node_statements.h"
#include "jobs/mutations/temp_id.h"
#include "path/change_records.h"
#include "sync/writers/listing_table_writer.h"
#include "sync/writers/listing_transaction.h"
#include "sync/writers/node_kind.h"

namespace kestro::sync {
namespace {

// What the folder listing differs in (listing_table_writer.h).
struct FolderRules {
  using Node = api::Folder;
  using Writer = ListingTableWriter<FolderRules>;
  // Each step runs whatever became of the one before: a child left under the temporary id is
  // better than jobs that name a folder the service does not know.
  static constexpr bool kRewriteJobsWhenTempStays = true;
  // Nothing goes to "resolved_temps" for a folder.
  static constexpr bool kRecordsResolvedTemps = false;

  // Has to return the lasting object itself: ListingStatements recognises a kept upsert by this
  // table's address, so a copy would miss it and leave a dangling pointer behind.
  static const ListingTable& table(const NodeKind& kind) { return kind.folders; }
  // folder_id, name, parent.
  static bool read_stored(db::RowReader& reader, std::string& id, StoredRow& stored) {
    // A false result keeps the row out of the stored map, so write_listed then sees no old name or
    // parent and records no change.
    return static_cast<bool>(reader.read(id, stored.name, stored.parent));
  }

  // Moves the temporary folder's children under the listed id and drops its row.
  static bool absorb_temp_row(Writer& writer, const api::Folder& folder,
                              const std::string& temp_id) {
    const NodeKind& kind = writer.kind();
    if (Status merged = mutations::merge_temp_folder_into_real(
            writer.connection(), kind.container_type, temp_id, folder.id);
        !merged) {
      KESTRO_LOG_ERROR(kind.log_target, kind.temp_folder_merge_failed,
                       log::field("temp_id", temp_id), log::field("error", merged.error()));
      // The temporary id stays first in its queue and the stored parents stay as read, yet
      // resolve_temp_row goes on to rewrite the jobs.
      return false;
    }
    // The rows read before the merge follow it.
    for (auto& [id, stored] : writer.stored_rows()) {
      // With temp_1 merged into 42, a listed folder stored under temp_1 now counts as coming from
      // 42. Otherwise write_listed would record the temporary folder as the old container.
      if (stored.parent == temp_id) stored.parent = folder.id;
    }
    return true;
  }

  static void write_listed(Writer& writer, const api::Folder& folder) {
    const NodeKind& kind = writer.kind();
    const ListingScope& scope = writer.scope();
    if (const StoredRow* stored = writer.stored(folder.id);
        stored != nullptr && (stored->name != folder.name || stored->parent != scope.parent)) {
      const std::string& old_name = stored->name;
      const std::string& old_parent = stored->parent;
      KESTRO_LOG_INFO(kind.log_target, kind.folder_changed, log::field("folder_id", folder.id),
                      log::field("old_name", old_name), log::field("new_name", folder.name),
                      log::field("old_parent", old_parent), log::field("new_parent", scope.parent));
      if (old_name != folder.name) writer.record_rename(folder.name, 0, old_name);
      // A rename alone needs just this one container, since old and new parent are equal. Stored
      // as a under P1 and listed as b under P2, a folder gives a rename row from a to b, then the
      // identifiers of P1 and P2.
      writer.record(kind.folder_identifier(scope.container_id, old_parent));
      if (old_parent != scope.parent) {
        writer.record(kind.folder_identifier(scope.container_id, scope.parent));
      }
    }

    std::optional<std::string> lock_info;
    // An absent member and a JSON null both leave lock_info empty, so a null is not written out as
    // JSON text.
    if (folder.lock_info && !folder.lock_info->is_null()) {
      lock_info = json::write_value(*folder.lock_info);
    }
    writer.upsert(folder.id, [&](db::Statement& row) {
      using V = db::ListedFolderValue;
      row.bind_text(V::kFolderId, folder.id);
      row.bind_text(V::kContainerId, scope.container_id);
      row.bind_text(V::kRefreshed, scope.refreshed);
      row.bind_text(V::kName, folder.name);
      row.bind_text(V::kParent, scope.parent);
      row.bind_text(V::kVersion, folder.version);
      row.bind_text(V::kCreated, folder.created);
      row.bind_text(V::kModified, folder.modified);
      row.bind_bool(V::kRestricted, folder.restricted);
      row.bind_bool(V::kDmca, folder.dmca);
      row.bind_bool(V::kLocked, folder.locked);
      row.bind_optional_bool(V::kIsShareRoot, folder.is_share_root);
      row.bind_optional_text(V::kLinkedShareId, folder.share_id);
      row.bind_optional_text(V::kLockInfo, lock_info);
      return row.run();
    });
  }
};

}  // namespace

std::vector<std::string> write_listed_folders(db::Connection& connection, const ListingScope& scope,
                                              std::span<const api::Folder> folders,
                                              mutations::PendingSet& pending,
                                              const WriterEnvironment& env,
                                              ListingStatements& statements) {
  ListingTableWriter<FolderRules> writer(connection, node_kind(scope.kind), scope, pending, env,
                                         statements);
  writer.write_all(folders);
  // Moves the vector out of the writer, so this must follow write_all. Two folders renamed under
  // one parent leave its identifier in twice.
  return writer.take_records();
}

void record_changed_folders(const std::vector<std::string>& changed, const WriterEnvironment& env) {
  if (changed.empty()) return;
  // Without a container there is nowhere to append, and the changes are dropped without an error.
  if (const std::optional<std::filesystem::path> container = env.domain.container()) {
    path::record_changed_containers(*container, changed);
  }
}

Status upsert_listed_folders(db::Connection& connection, const ListingScope& scope,
                             std::span<const api::Folder> folders, mutations::PendingSet& pending,
                             const WriterEnvironment& env) {
  // The changed list only after the commit: a rolled-back rename would send the extension
  // after a change the database does not hold (the next listing sees it again).
  return write_in_own_transaction(
      connection,
      [&](ListingStatements& statements) {
        return write_listed_folders(connection, scope, folders, pending, env, statements);
      },
      [&](const std::vector<std::string>& changed) { record_changed_folders(changed, env); });
}

}  // namespace kestro::sync
