/*
 * Writes the files of one folder listing into the table that the scope's container kind selects.
 * `FileRules` supplies the file-specific steps to the shared `ListingTableWriter`, which calls
 * back into them with itself as the argument. The temporary ids a listing resolved come back as
 * the writer's records and must reach `record_resolved_file_temps` only after the commit, because
 * that step writes outside the database and cannot be rolled back with it. The entry points that
 * open their own transaction wire up this order; a caller of `write_listed_files` has to keep it
 * itself.
 */
#include "sync/writers/file_writer.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "db/records/projections.h"
#include "db/sql/run.h"
#include "kestro/api/storage/file_row.h"
#include "path/change_records.h"
#include "sync/writers/listing_table_writer.h"
#include "sync/writers/listing_transaction.h"
#include "sync/writers/node_kind.h"
#include "vfs/file_provider/signals.h"

namespace kestro::sync {
namespace {

// What the file listing differs in (listing_table_writer.h).
struct FileRules {
  using Node = ListedFile;
  using Writer = ListingTableWriter<FileRules>;
  // A temporary row that cannot be deleted still names the jobs' file.
  static constexpr bool kRewriteJobsWhenTempStays = false;
  static constexpr bool kRecordsResolvedTemps = true;

  static const ListingTable& table(const NodeKind& kind) { return kind.files; }
  // file_id, name, zero_since, parent.
  static bool read_stored(db::RowReader& reader, std::string& id, StoredRow& stored) {
    // The read order must match the column order given above, since values are taken by position.
    return static_cast<bool>(reader.read(id, stored.name, stored.zero_since, stored.parent));
  }

  // Deletes the temporary row that a listed file replaces and answers whether it is gone. A failed
  // delete is logged and answered with false instead of ending the listing.
  static bool absorb_temp_row(Writer& writer, const ListedFile& /*file*/,
                              const std::string& temp_id) {
    const NodeKind& kind = writer.kind();
    if (Result<std::int64_t> deleted = db::execute(writer.connection(), kind.delete_file(temp_id));
        !deleted) {
      KESTRO_LOG_ERROR(kind.log_target, kind.temp_file_delete_failed,
                       log::field("temp_id", temp_id), log::field("error", deleted.error()));
      return false;
    }
    return true;
  }

  // Compares the file with its stored row before the upsert replaces that row, because both the
  // rename record and the kept stamp need the old values.
  static void write_listed(Writer& writer, const ListedFile& file) {
    const ListingScope& scope = writer.scope();
    // Null when no row is stored under this id, so a new file records no rename and has no earlier
    // stamp.
    const StoredRow* stored = writer.stored(file.id);
    if (stored != nullptr && stored->name != file.name) {
      writer.record_rename(file.name, file.size, stored->name);
    }

    // An empty file is a file like any other: it stays in the mirror, whatever its age. (The
    // stamp of its first empty listing is kept, as it always was; no deletion follows from it,
    // for a file the service lists is the user's, `__init__.py` and `.gitkeep` included.)
    std::optional<std::string> zero_since;
    // With a stored stamp T1, an empty listing at T2 writes T1 again; without one it writes T2.
    // Any other size leaves the value unset, so a file that is later emptied starts from a new
    // stamp.
    if (file.size == 0) {
      const std::optional<std::string>* kept = stored != nullptr ? &stored->zero_since : nullptr;
      zero_since = kept != nullptr && kept->has_value() ? **kept : scope.refreshed;
    }

    writer.upsert(file.id, [&](db::Statement& row) {
      return api::upsert_file_row(row, file,
                                  api::FileRowPlace{.container_id = scope.container_id,
                                                    .parent = scope.parent,
                                                    .refreshed = scope.refreshed,
                                                    .is_note = file.is_note,
                                                    .zero_since = zero_since});
    });
  }
};

}  // namespace

std::vector<std::string> write_listed_files(db::Connection& connection, const ListingScope& scope,
                                            std::span<const ListedFile> files,
                                            mutations::PendingSet& pending,
                                            const WriterEnvironment& env,
                                            ListingStatements& statements) {
  ListingTableWriter<FileRules> writer(connection, node_kind(scope.kind), scope, pending, env,
                                       statements);
  writer.write_all(files);
  return writer.take_records();
}

void record_resolved_file_temps(api::ContainerType kind, const std::vector<std::string>& temp_ids,
                                const WriterEnvironment& env) {
  // Without resolved ids there is nothing to announce, so the extension is not signalled either.
  if (temp_ids.empty()) return;
  const std::optional<std::filesystem::path> container = env.domain.container();
  if (!container) return;
  const std::string_view prefix = node_kind(kind).file_identifier_prefix;
  for (const std::string& temp_id : temp_ids) {
    // The kind's prefix turns the row id into the extension's identifier: `temp_7` in a workspace
    // becomes `wsfile:temp_7`. All records are written before the single signal below, so they are
    // in place when the extension reacts.
    path::record_resolved_temp(*container, std::string(prefix) + temp_id);
  }
  // Tells the extension, once the rows are committed, that the temporary items are gone.
  vfs::file_provider::signal_file_provider_changes(env.domain);
}

Status upsert_listed_files(db::Connection& connection, const ListingScope& scope,
                           std::span<const ListedFile> files, mutations::PendingSet& pending,
                           const WriterEnvironment& env) {
  // The first callback does the writing and returns the resolved ids; the second receives them for
  // the steps that follow the commit.
  return write_in_own_transaction(
      connection,
      [&](ListingStatements& statements) {
        return write_listed_files(connection, scope, files, pending, env, statements);
      },
      [&](const std::vector<std::string>& resolved) {
        record_resolved_file_temps(scope.kind, resolved, env);
      });
}

Status upsert_workspace_files(db::Connection& connection, const ListingScope& scope,
                              std::span<const ListedFile> files, mutations::PendingSet& pending,
                              const WriterEnvironment& env) {
  // The caller's scope is const, so a copy carries the fixed kind. That one field decides both the
  // table and the identifier prefix, which therefore cannot disagree.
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
