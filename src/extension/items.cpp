/*
 * Turns database rows and two fixed folders into item objects and works out the properties the
 * system reads from them. A builder fills an ItemRecord and hands it to a new object; the property
 * functions later derive capabilities, flags, type, version and date from that record.
 * item_for_identifier ties this together: it parses an identifier, loads the row, checks that its
 * organisation is not hidden and calls the matching builder. Failed uploads have to be noted
 * before a file item is built, since the builder asks for them once and stores the answer.
 */
#include "extension/items.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "core/time/parse.h"
#include "db/helpers/container_lookups.h"
#include "extension/classes.h"
#include "extension/data/containers.h"
#include "extension/data/failed_uploads.h"
#include "extension/data/pending.h"
#include "extension/identifiers.h"
#include "extension/log.h"
#include "extension/registration_time.h"
#include "extension/state.h"
#include "platform/fileprovider/domain.h"
#include "platform/uttype/type_registry.h"

namespace kestro::extension {

namespace fp = platform::fileprovider;

namespace {

// The version and the modification time of a container row: `updated`, else `created`, else
// (version only) the identifier.
void stamp(ItemRecord& record, const std::optional<std::string>& updated,
           const std::optional<std::string>& created, std::string_view id) {
  // Both branches are lvalues of one type, so this binds without a copy. With neither time
  // present, modified stays unset and the version falls back to the id: organisation "42" without
  // times gets version "42". An empty updated text still counts as present.
  const std::optional<std::string>& time = updated ? updated : created;
  record.content_version = time ? std::string_view(*time) : id;
  record.modified = time;
}

// A folder the service gives no readable date carries the domain's registration time, so
// that the file manager never shows it as made in 1970.
void date_or_registration_time(ItemRecord& record) {
  // Has to run after stamp, which would overwrite the fallback. An unreadable text is replaced
  // just like a missing one, while content_version keeps what stamp gave it.
  if (!item_modification_date(record)) record.modified = domain_registration_time();
}

objc::Id make(ItemRecord record) {
  return new_item(std::make_unique<ItemRecord>(std::move(record)));
}

// The records of node rows. A row handed over (an rvalue, as a listing's rows are) gives its
// texts to the record; a row lent is copied from.
template <class Row>
ItemRecord folder_record(Row&& folder, std::string identifier, std::string parent) {
  ItemRecord record;
  record.identifier = std::move(identifier);
  record.parent_identifier = std::move(parent);
  // For an rvalue row only the name is moved out here; the other members stay usable for the lines
  // below.
  record.filename = std::forward<Row>(folder).name;
  // The version is copied first because the next line may move the same text away.
  record.content_version = folder.modified;
  record.modified = std::forward<Row>(folder).modified;
  record.is_folder = true;
  record.supports_modify = true;
  record.folder_writable = true;
  return record;
}

template <class Row>
ItemRecord file_record(Row&& file, std::string identifier, std::string parent) {
  ItemRecord record;
  record.document_size = file.size;
  record.identifier = std::move(identifier);
  record.parent_identifier = std::move(parent);
  // Has to come before the next line, which may leave the name moved from.
  record.path_extension = name_extension(file.name);
  record.filename = std::forward<Row>(file).name;
  // A file's version is its hash, whereas a folder's is its modification time.
  record.content_version = std::forward<Row>(file).hash;
  record.modified = std::forward<Row>(file).modified;
  record.supports_modify = true;
  return record;
}

template <class Row>
objc::Id make_workspace_folder_item(Row&& folder) {
  // A workspace folder with a share id gets the share's content type but keeps its folder
  // identifier. The forward in the call below is only a cast, so the identifier arguments are
  // built from an intact row before folder_record moves anything.
  const FolderKind kind = folder.share_id ? FolderKind::Share : FolderKind::Folder;
  ItemRecord record =
      folder_record(std::forward<Row>(folder), workspace_folder_identifier(folder.folder_id),
                    workspace_node_parent_identifier(folder.workspace_id, folder.parent));
  record.folder_kind = kind;
  return make(std::move(record));
}

template <class Row>
objc::Id make_share_folder_item(Row&& folder) {
  return make(folder_record(std::forward<Row>(folder), share_folder_identifier(folder.folder_id),
                            share_node_parent_identifier(folder.share_id, folder.parent)));
}

// A file whose upload failed for good carries the sync-error decoration.
template <class Row>
objc::Id make_workspace_file_item(Row&& file) {
  // The answer is fixed when the item is built; a later failure shows only on a newly built item.
  const bool failed = has_failed_upload(file.file_id);
  ItemRecord record = file_record(std::forward<Row>(file), workspace_file_identifier(file.file_id),
                                  workspace_node_parent_identifier(file.workspace_id, file.parent));
  record.has_sync_error = failed;
  return make(std::move(record));
}

template <class Row>
objc::Id make_share_file_item(Row&& file) {
  const bool failed = has_failed_upload(file.file_id);
  ItemRecord record = file_record(std::forward<Row>(file), share_file_identifier(file.file_id),
                                  share_node_parent_identifier(file.share_id, file.parent));
  record.has_sync_error = failed;
  return make(std::move(record));
}

}  // namespace

// "a.tar.gz" gives "gz", ".profile" gives none, and "report." gives an empty extension rather than
// none.
std::optional<std::string> name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// The root is its own parent. Its version is one constant byte and so never signals a change.
// modified is still unset when the fallback runs, so the date comes from the registration time.
objc::Id root_item() {
  ItemRecord record;
  record.identifier = std::string(fp::kRootContainerItemIdentifier);
  record.parent_identifier = std::string(fp::kRootContainerItemIdentifier);
  record.filename = "Kestro";
  record.content_version = {0x01};
  date_or_registration_time(record);
  record.is_folder = true;
  return make(std::move(record));
}

objc::Id shared_with_me_item() {
  ItemRecord record;
  record.identifier = std::string(kSharesIdentifier);
  record.parent_identifier = std::string(fp::kRootContainerItemIdentifier);
  record.filename = "Shared with me";
  record.content_version = {0x01};
  date_or_registration_time(record);
  record.is_folder = true;
  record.folder_kind = FolderKind::SharedWithMe;
  return make(std::move(record));
}

// supports_modify stays false here, as for workspaces and shares, so item_capabilities grants no
// renaming, moving or deleting of these containers.
objc::Id org_item(const db::OrgRow& org) {
  ItemRecord record;
  record.identifier = org_identifier(org.org_id);
  record.parent_identifier = std::string(fp::kRootContainerItemIdentifier);
  record.filename = org.name;
  stamp(record, org.updated, org.created, org.org_id);
  date_or_registration_time(record);
  record.is_folder = true;
  record.folder_kind = FolderKind::Org;
  return make(std::move(record));
}

// The root is the parent until an organisation is found: a workspace without org_domain, or whose
// organisation cannot be loaded, appears at the top level.
objc::Id workspace_item(const db::WorkspaceRow& workspace, db::Connection& connection) {
  ItemRecord record;
  record.identifier = workspace_identifier(workspace.workspace_id);
  record.parent_identifier = std::string(fp::kRootContainerItemIdentifier);
  if (workspace.org_domain) {
    if (auto org = db::load_org_for_workspace(workspace, connection))
      record.parent_identifier = org_identifier(org->org_id);
  }
  record.filename = workspace.name;
  stamp(record, workspace.updated, workspace.created, workspace.workspace_id);
  date_or_registration_time(record);
  record.is_folder = true;
  record.folder_writable = true;
  record.folder_kind = FolderKind::Workspace;
  return make(std::move(record));
}

objc::Id share_item(const db::ShareRow& share) {
  ItemRecord record;
  record.identifier = share_identifier(share.share_id);
  record.parent_identifier = std::string(kSharesIdentifier);
  record.filename = share.title;
  stamp(record, share.updated, share.created, share.share_id);
  date_or_registration_time(record);
  record.is_folder = true;
  record.folder_writable = true;
  // The comparison is exact; any other category gives an ordinary share.
  record.folder_kind = share.share_category == "portal" ? FolderKind::Portal : FolderKind::Share;
  return make(std::move(record));
}

objc::Id workspace_folder_item(const db::WorkspaceFolderRow& folder) {
  return make_workspace_folder_item(folder);
}
objc::Id workspace_folder_item(db::WorkspaceFolderRow&& folder) {
  // A named rvalue reference is an lvalue, so without std::move the template would copy the texts.
  return make_workspace_folder_item(std::move(folder));
}

objc::Id share_folder_item(const db::ShareFolderRow& folder) {
  return make_share_folder_item(folder);
}
objc::Id share_folder_item(db::ShareFolderRow&& folder) {
  return make_share_folder_item(std::move(folder));
}

objc::Id workspace_file_item(const db::WorkspaceFileRow& file) {
  return make_workspace_file_item(file);
}
objc::Id workspace_file_item(db::WorkspaceFileRow&& file) {
  return make_workspace_file_item(std::move(file));
}

objc::Id share_file_item(const db::ShareFileRow& file) { return make_share_file_item(file); }
objc::Id share_file_item(db::ShareFileRow&& file) { return make_share_file_item(std::move(file)); }

// Answers false only when the organisation is found and marked not visible. A missing workspace
// also counts as visible, so true does not prove that the row exists and callers still have to
// load it.
bool is_workspace_visible(db::Connection& connection, std::string_view workspace_id) {
  auto workspace = db::load_workspace_by_id(connection, workspace_id);
  if (!workspace || !workspace->org_domain) return true;
  auto org = db::load_org_for_workspace(*workspace, connection);
  return !org || org->visible;
}

// Follows the same rule: a missing share, or one without parent_org, counts as visible.
bool is_share_visible(db::Connection& connection, std::string_view share_id) {
  auto share = from_share_id(connection, share_id);
  if (!share || !share->parent_org) return true;
  return org_is_visible(connection, *share->parent_org);
}

objc::Id item_for_identifier(std::string_view identifier) {
  if (identifier == fp::kRootContainerItemIdentifier) return root_item();
  const ParsedIdentifier parsed = parse_item_identifier(identifier);
  // Kinds without a row are settled before a connection is requested, so the shared folder, like
  // the root, is answered even when no connection can be had.
  if (parsed.kind == Kind::Unknown || parsed.kind == Kind::WorkingSet) return {};
  if (parsed.kind == Kind::Shares) return shared_with_me_item();
  std::optional<db::PooledConnection> connection = get_db_conn();
  if (!connection || parsed.kind == Kind::Ignored) return {};
  db::Connection& db = connection->get();
  // Has to precede the file cases: their builders call has_failed_upload, which is given no
  // connection of its own.
  note_failed_uploads(db);
  objc::Id item;
  switch (parsed.kind) {
    case Kind::Org:
      if (auto org = from_org_id(db, parsed.id); org && org->visible) item = org_item(*org);
      break;
    case Kind::Workspace:
      if (is_workspace_visible(db, parsed.id)) {
        if (auto ws = db::load_workspace_by_id(db, parsed.id)) item = workspace_item(*ws, db);
      }
      break;
    case Kind::WorkspaceFolder:
      // Both levels of the optional must hold a value before the row is read; the && order keeps
      // the visibility check from touching an absent one.
      if (auto row = workspace_folder_with_pending_mutations(db, parsed.id);
          row && *row && is_workspace_visible(db, (*row)->workspace_id))
        item = workspace_folder_item(**row);
      break;
    case Kind::WorkspaceFile:
      if (auto row = workspace_file_with_pending_mutations(db, parsed.id);
          row && *row && is_workspace_visible(db, (*row)->workspace_id))
        item = workspace_file_item(**row);
      break;
    case Kind::Share:
      // The loaded row already carries parent_org, so the rule of is_share_visible is applied
      // without loading the share again.
      if (auto share = from_share_id(db, parsed.id);
          share && (!share->parent_org || org_is_visible(db, *share->parent_org)))
        item = share_item(*share);
      break;
    case Kind::ShareFolder:
      if (auto row = share_folder_with_pending_mutations(db, parsed.id);
          row && *row && is_share_visible(db, (*row)->share_id))
        item = share_folder_item(**row);
      break;
    case Kind::ShareFile:
      if (auto row = share_file_with_pending_mutations(db, parsed.id);
          row && *row && is_share_visible(db, (*row)->share_id))
        item = share_file_item(**row);
      break;
    default:
      break;
  }
  if (item) {
    // The reference points into the item's own record, so it may be used only while item is held.
    const ItemRecord& record = item_record(item.get());
    extension_log(fmt::format("item_for_identifier({}): {} supports_modify={}", identifier,
                              record.filename, record.supports_modify));
  }
  return item;
}

// Folders may be read and written whatever folder_writable says. For files, reading depends on
// downloads_allowed at the time of the call: with downloads off, a modifiable file can still be
// written, moved, renamed and deleted but not read.
std::uint64_t item_capabilities(const ItemRecord& record) {
  std::uint64_t caps = 0;
  if (record.is_folder)
    caps = fp::kAllowsReading | fp::kAllowsWriting;
  else
    caps = downloads_allowed() ? fp::kAllowsReading : 0;
  if (record.supports_modify)
    caps |= fp::kAllowsWriting | fp::kAllowsReparenting | fp::kAllowsRenaming | fp::kAllowsDeleting;
  return caps;
}

// Files stay user-readable here even when downloads are off, since only the capabilities follow
// that setting.
std::uint64_t item_file_system_flags(const ItemRecord& record) {
  if (!record.is_folder)
    return fp::kUserReadable | (record.supports_modify ? fp::kUserWritable : 0);
  const std::uint64_t all = fp::kUserExecutable | fp::kUserReadable | fp::kUserWritable;
  if (record.folder_writable) return all;
  // Reached only when folder_writable is false. An organisation still gets all three flags, while
  // the root, whose kind is the default Folder, gets execute and read only.
  switch (record.folder_kind) {
    case FolderKind::Portal:
    case FolderKind::Org:
    case FolderKind::Share:
    case FolderKind::SharedWithMe:
      return all;
    case FolderKind::Folder:
    case FolderKind::Workspace:
      break;
  }
  return fp::kUserExecutable | fp::kUserReadable;
}

std::string item_content_type(const ItemRecord& record) {
  const uttype::TypeRegistry& registry = uttype::system_type_registry();
  if (record.is_folder) {
    std::string_view custom;
    switch (record.folder_kind) {
      case FolderKind::Folder:
        return std::string(uttype::kFolderType);
      case FolderKind::Portal:
        custom = "kestro.desktop.folder.portal";
        break;
      case FolderKind::Org:
        custom = "kestro.desktop.folder.org";
        break;
      case FolderKind::Workspace:
        custom = "kestro.desktop.folder.workspace";
        break;
      case FolderKind::Share:
      case FolderKind::SharedWithMe:
        custom = "kestro.desktop.folder.share";
        break;
    }
    // A custom type counts only if the system registry knows it; otherwise the item falls back to
    // the plain folder type, so an unregistered type never reaches the system.
    auto type = registry.type_with_identifier(custom);
    return type ? type->identifier : std::string(uttype::kFolderType);
  }
  // A missing extension and one the registry does not know both end at the generic data type.
  if (record.path_extension) {
    if (auto type = registry.type_with_filename_extension(*record.path_extension))
      return type->identifier;
  }
  return std::string(uttype::kDataType);
}

// Content and metadata get the same bytes, so they change together. An empty version text, such as
// an empty hash, becomes the single byte 1 so that the version is never empty.
fp::ItemVersion item_version(const ItemRecord& record) {
  fp::ItemVersion version;
  if (record.content_version.empty())
    version.content = {0x01};
  else
    version.content.assign(record.content_version.begin(), record.content_version.end());
  version.metadata = version.content;
  return version;
}

std::optional<double> item_modification_date(const ItemRecord& record) {
  if (!record.modified) return std::nullopt;
  auto time = time::parse_rfc3339(*record.modified);
  // RFC 3339 requires an offset, so a text ending in "T10:00:00" fails at first and is then read
  // as UTC with "Z" added.
  if (!time) time = time::parse_rfc3339(*record.modified + "Z");
  if (!time) return std::nullopt;
  // Seconds are cut to whole milliseconds, rounding down also before the epoch: 1.2345 s becomes
  // 1234 ms and returns 1.234, and -0.0005 s returns -0.001.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time->time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

std::optional<std::vector<std::string>> item_decorations(const ItemRecord& record) {
  // Without an error the answer is no list at all, not an empty one.
  if (!record.has_sync_error) return std::nullopt;
  return std::vector<std::string>{std::string(kSyncErrorDecoration)};
}

}  // namespace kestro::extension
