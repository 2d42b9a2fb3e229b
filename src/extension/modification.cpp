/*
 * Turns a modify request into queued work and answers the item to show for it. Changed contents
 * are copied to the upload staging area first; that copy is hashed against the row and against the
 * upload still queued, and a replacement job is inserted only when neither makes it needless. A
 * changed name or parent goes to `move_or_rename_item`, whose outcome is translated here into an
 * item or a system error. The staged copy belongs to the job once the transaction has succeeded;
 * when the upload is skipped or fails to be queued, it is removed here.
 */
#include "extension/modification.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "core/hash/sha256.h"
#include "extension/creation.h"
#include "extension/data/nodes.h"
#include "extension/identifiers.h"
#include "extension/items.h"
#include "extension/log.h"
#include "extension/operation_support.h"
#include "extension/rename_move.h"
#include "extension/settling_upload.h"
#include "extension/transaction.h"
#include "jobs/mutations/state.h"
#include "jobs/mutations/temp_id.h"
#include "jobs/upload/enqueue.h"
#include "jobs/upload/file_creation.h"

namespace kestro::extension {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

namespace {

// Folds A to Z alone, whatever the locale, so that a stored "SHA256" or an upper-case digest still
// matches the lower-case text made here.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps an absent value apart from an empty one in the log: None against Some("").
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Whether an upload that replaces the file's contents is queued and has not failed.
bool upload_on_its_way(db::Connection& connection, const std::string& file_id) {
  auto jobs = mutations::load_upload_jobs_targeting(connection, file_id);
  if (!jobs) return true;  // unknown: the upload is not skipped
  for (const db::UploadJobRow& job : *jobs) {
    // Failure alone rules a job out. A completed one still counts, because the row may not show
    // its bytes yet and its hash would then be out of date.
    if (job.status_category == "failed") continue;
    auto target = upload::parse_upload_target(job.target_json);
    if (!target) continue;
    if (const auto* w = std::get_if<upload::ReplaceInWorkspace>(&*target);
        w && w->file_id == file_id)
      return true;
    if (const auto* sh = std::get_if<upload::ReplaceInShare>(&*target);
        sh && sh->file_id == file_id)
      return true;
  }
  return false;
}

// The SHA-256 of the bytes that the file's last upload still on its way carries (its creation
// for a new file, else the last upload that replaces its contents), none when there is none or
// its bytes cannot be read. Jobs run in id order, so the last one's bytes end as the file's.
std::optional<std::string> bytes_on_their_way(db::Connection& connection,
                                              const std::string& file_id) {
  std::vector<db::UploadJobRow> jobs;
  if (mutations::is_temporary_identifier(file_id)) {
    auto created = upload::load_file_creation_jobs(connection, file_id);
    // A failed read answers none, and the caller then uploads: doubt costs a second upload, not a
    // lost save.
    if (!created) return std::nullopt;
    jobs = std::move(*created);
  }
  auto replacing = mutations::load_upload_jobs_targeting(connection, file_id);
  if (!replacing) return std::nullopt;
  for (db::UploadJobRow& job : *replacing) {
    auto target = upload::parse_upload_target(job.target_json);
    if (!target) continue;
    const auto* w = std::get_if<upload::ReplaceInWorkspace>(&*target);
    const auto* sh = std::get_if<upload::ReplaceInShare>(&*target);
    if ((w != nullptr && w->file_id == file_id) || (sh != nullptr && sh->file_id == file_id))
      jobs.push_back(std::move(job));
  }
  const db::UploadJobRow* last = nullptr;
  // The creation and the replacements come from two queries, so the last job is found by its id
  // and not by its place in the list: of the ids 12, 7 and a failed 15, job 12 is taken.
  for (const db::UploadJobRow& job : jobs) {
    if (job.status_category == "failed") continue;
    if (last == nullptr || job.id > last->id) last = &job;
  }
  // A completed upload's bytes are the row's once the sync has taken them in.
  if (last == nullptr || last->status_category == "completed") return std::nullopt;
  // The hash kept with the job spares reading its file again. Without one the job's temporary file
  // is hashed, and a file that cannot be read gives none.
  if (!last->file_hash.empty()) return last->file_hash;
  auto digest = sha256_file(last->temp_file_path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

// Shared by workspace and share files: `target` says what the job replaces, and `item` builds the
// answer from the row as it was read. Copying and hashing come before the immediate transaction,
// so that the database's write lock is not held while files are read.
template <class Row>
ExtensionResult<objc::Id> update_contents(db::Connection& connection, const Row& row,
                                          const fs::path& content, std::string_view label,
                                          std::string_view container_label,
                                          const std::string& container, upload::UploadTarget target,
                                          objc::Id (*item)(const Row&), SettlingCheck& settling) {
  // Emptied contents are sent like any others: the file's bytes are what the user left.
  auto copied = copy_to_upload_staging(content, new_uuid());
  if (!copied) return tl::unexpected(copied.error());
  const fs::path staged = std::move(*copied);
  // An error of the removal is dropped, since a leftover copy must not change the answer of the
  // save.
  auto remove_staged = [&] {
    std::error_code ignored;
    fs::remove(staged, ignored);
  };
  // The same bytes as the row's need no upload, unless an upload of other bytes is still on its
  // way: it would end as the file's contents, over this save.
  if (equal_ignoring_ascii_case(row.hash_algo, "sha256") && !row.hash.empty() &&
      !upload_on_its_way(connection, row.file_id)) {
    // The staged copy is hashed rather than `content`, so the bytes compared are the ones the job
    // would send, even if the source changes meanwhile. If hashing fails, the upload goes ahead.
    if (auto digest = sha256_file(staged); digest && equal_ignoring_ascii_case(*digest, row.hash)) {
      remove_staged();
      extension_log(
          fmt::format("Skipping upload for '{}': content unchanged (hash matches)", row.name));
      return item(row);
    }
  }
  // Nor do the bytes of the upload still on its way (the same save handed over again, as after
  // a crash that lost the answer of its first hand-over): a second upload would be a second
  // version of one save.
  if (const std::optional<std::string> queued = bytes_on_their_way(connection, row.file_id)) {
    // With a row of bytes A and a queued upload of B, a new save of B stops here. A new save of A
    // matches the row but not B, so it is queued, gets its turn after B and the file ends as A.
    if (auto digest = sha256_file(staged); digest && equal_ignoring_ascii_case(*digest, *queued)) {
      remove_staged();
      extension_log(
          fmt::format("Skipping upload for '{}': its upload on its way has these bytes", row.name));
      return item(row);
    }
  }
  extension_log(fmt::format("Updating {} content: '{}' (id: {}, {}: {})", label, row.name,
                            row.file_id, container_label, container));
  auto failed = run_immediate_transaction(connection, [&](db::Connection& c) -> StepFailure {
    // Checked inside the transaction and before the insert, so that no job is queued for a target
    // the check has just refused.
    if (StepFailure settled = settling.settled_meanwhile(c)) return settled;
    if (auto queued = upload::enqueue_upload_job(c, row.name, staged.string(), target); !queued)
      return fmt::format("Failed to enqueue upload job: {}", queued.error().message());
    return std::nullopt;
  });
  // Without a job nothing refers to the staged copy any more. After a success it has to stay,
  // because the job holds its path.
  if (failed) {
    remove_staged();
    return tl::unexpected(*failed);
  }
  return item(row);
}

// Refuses a missing path, an unreadable identifier and an unfit kind before a connection is taken
// from the pool.
ExtensionResult<objc::Id> content_update(const ModifyRequest& request) {
  if (!request.content_path)
    return logged_failure(ExtensionErrorKind::ServerUnreachable,
                          "content URL missing or has no path");
  extension_log(fmt::format("modifyItem: content update for {}", request.identifier));
  const ParsedIdentifier parsed = parse_item_identifier(request.identifier);
  if (parsed.kind == Kind::Unknown)
    return logged_failure(ExtensionErrorKind::ServerUnreachable,
                          fmt::format("Unknown item identifier: {}", request.identifier));
  if (parsed.kind != Kind::WorkspaceFile && parsed.kind != Kind::ShareFile)
    return logged_failure(
        ExtensionErrorKind::Unsupported,
        fmt::format("Item {} does not support content update", request.identifier));
  // This connection stays checked out until the function returns, over any wait for a settling
  // upload too.
  auto pooled = operation_connection();
  if (!pooled) return tl::unexpected(pooled.error());
  const fs::path content = *request.content_path;
  const bool workspace = parsed.kind == Kind::WorkspaceFile;
  return change_after_settling_upload(
      pooled->get(), workspace, parsed.id,
      [&](SettlingCheck& settling) -> ExtensionResult<objc::Id> {
        // The row is read inside the callback and not before it, so that a wait cannot leave the
        // change working on an old row.
        if (workspace) {
          auto row = find_workspace_file(pooled->get(), parsed.id);
          if (!row)
            return logged_failure(ExtensionErrorKind::NoSuchItem,
                                  fmt::format("WorkspaceFile not found for {}: {}", parsed.id,
                                              row.error().message()));
          // The workspace comes from the row just read, as the identifier gives only the file's
          // id.
          return update_contents<db::WorkspaceFileRow>(
              pooled->get(), *row, content, "workspace file", "workspace", row->workspace_id,
              upload::ReplaceInWorkspace{row->workspace_id, row->file_id}, &workspace_file_item,
              settling);
        }
        auto row = find_share_file(pooled->get(), parsed.id);
        if (!row)
          return logged_failure(
              ExtensionErrorKind::NoSuchItem,
              fmt::format("ShareFile not found for {}: {}", parsed.id, row.error().message()));
        return update_contents<db::ShareFileRow>(
            pooled->get(), *row, content, "share file", "share", row->share_id,
            upload::ReplaceInShare{row->share_id, row->file_id}, &share_file_item, settling);
      });
}

}  // namespace

tl::expected<std::string, std::string> sha256_file(const fs::path& path) {
  return hash::Sha256::of_file(path);
}

tl::expected<objc::Id, fp::ProviderError> modify_item(const ModifyRequest& request) {
  if (request.contents_changed) {
    auto updated = content_update(request);
    if (updated) return std::move(*updated);
    // The message stays in the log; the system gets what `error_for_kind` makes of the kind.
    extension_log(fmt::format("modifyItem content update error: {}", updated.error().message));
    return tl::unexpected(error_for_kind(updated.error().kind));
  }
  if (!request.name_changed && !request.parent_changed) {
    extension_log(
        fmt::format("modifyItem: ignoring metadata-only change for {}", request.identifier));
    // The item is answered as it stands, and a null object from the look-up becomes the
    // no-such-item error.
    if (objc::Id item = item_for_identifier(request.identifier)) return item;
    return tl::unexpected(no_such_item_error());
  }
  extension_log(fmt::format("modifyItem: id={}, rename={}, reparent={}", request.identifier,
                            optional_text(request.new_name), optional_text(request.new_parent)));
  ModifyOutcome outcome =
      move_or_rename_item(request.identifier, request.new_name, request.new_parent);
  if (auto* row = std::get_if<db::WorkspaceFileRow>(&outcome)) return workspace_file_item(*row);
  if (auto* row = std::get_if<db::WorkspaceFolderRow>(&outcome)) return workspace_folder_item(*row);
  if (auto* row = std::get_if<db::ShareFileRow>(&outcome)) return share_file_item(*row);
  if (auto* row = std::get_if<db::ShareFolderRow>(&outcome)) return share_folder_item(*row);
  // `Gone` is how a transfer to another container succeeds: the row has left this one, so the
  // system is told that the old identifier names nothing now.
  if (std::holds_alternative<Gone>(outcome)) return tl::unexpected(no_such_item_error());
  // An alternative added to `ModifyOutcome` has to be handled above this line, because `std::get`
  // throws when the variant holds something else.
  const ExtensionError& error = std::get<ExtensionError>(outcome);
  extension_log(fmt::format("modifyItem error: {}", error.message));
  // This kind gets a text of its own that names renaming and moving; the others share the general
  // mapping.
  if (error.kind == ExtensionErrorKind::Unsupported)
    return tl::unexpected(unsupported_error("This item cannot be renamed or moved."));
  return tl::unexpected(error_for_kind(error.kind));
}

}  // namespace kestro::extension
