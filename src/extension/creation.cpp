/*
 * Creates the files and folders the system asks for. `create_item` filters the name,
 * `create_for_parent` turns the parent identifier into a container and a parent folder, and one of
 * four typed functions passes its insert, lookup and target to `create_folder` or `upload_file`.
 * Those write a row under a temporary identifier and queue the matching job in the same
 * transaction, then re-read the row to build the item. File content is copied to a staging folder
 * beforehand, and the job names that copy. Failures travel as `ExtensionError` until `create_item`
 * maps their kind to a provider error.
 */
#include "extension/creation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "extension/classes.h"
#include "extension/data/mutation_handoff.h"
#include "extension/data/names.h"
#include "extension/data/node_writes.h"
#include "extension/data/nodes.h"
#include "extension/enumerator.h"
#include "extension/identifiers.h"
#include "extension/items.h"
#include "extension/log.h"
#include "extension/operation_support.h"
#include "extension/state.h"
#include "extension/transaction.h"
#include "jobs/mutations/state.h"
#include "jobs/upload/enqueue.h"
#include "jobs/upload/file_creation.h"
#include "platform/fileprovider/provider_errors.h"

namespace kestro::extension {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

namespace {

// Keys are lower case because `mime_type_for_name` lowers the extension before comparing. Keep the
// size equal to the number of entries: a larger one leaves empty pairs at the end, which an empty
// extension would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kMimeTypes = {{
    {"pdf", "application/pdf"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"txt", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"js", "application/javascript"},
    {"json", "application/json"},
}};

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters stay as they are: `PDF`
// becomes `pdf`.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `row_parent` is the parent as the table stores it, which differs from the parent a job names at
// the top of a container (see `create_for_parent`).
db::NodeFolderRecord new_folder_row(std::string_view temp_id, std::string_view container,
                                    std::string_view name, std::string_view row_parent,
                                    const std::string& now) {
  db::NodeFolderRecord row;
  row.folder_id = std::string(temp_id);
  row.container_id = std::string(container);
  row.refreshed = row.created = row.modified = now;
  row.name = std::string(name);
  row.parent = std::string(row_parent);
  row.version = "0";
  return row;
}

// A folder made here moments ago may have taken the service's identifier since the caller
// read its row: a new item's row and job must not name an identifier nothing resolves any more
// (the system asks again under the folder's new identifier).
std::optional<ExtensionError> missing_temporary_parent(db::Connection& connection,
                                                       std::string_view container_type,
                                                       std::string_view parent_id) {
  // A parent with a permanent identifier passes without a lookup. For the others, any type but
  // `workspace` is looked up among the share folders.
  if (!mutations::is_temporary_identifier(parent_id)) return std::nullopt;
  const bool found = container_type == "workspace"
                         ? workspace_folder_from_external_id(connection, parent_id).has_value()
                         : share_folder_from_external_id(connection, parent_id).has_value();
  if (found) return std::nullopt;
  return ExtensionError{ExtensionErrorKind::NoSuchItem,
                        fmt::format("Parent folder not found: {}", parent_id)};
}

// `container_type` picks the table for the parent check and goes into the job; `label` is only for
// the log.
struct FolderWriter {
  std::string_view container_type;
  std::string_view label;
  Status (*insert)(db::Connection&, const db::NodeFolderRecord&);
};

// `parent_id` goes to the parent check and the job, `row_parent` into the row. `reread` takes the
// connection and the temporary identifier and returns the stored row, whose type must fit what
// `insert` writes.
template <class Row, class Reread>
ExtensionResult<Row> create_folder(const FolderWriter& writer, std::string_view container,
                                   std::string_view parent_id, std::string_view row_parent,
                                   std::string_view name, Reread reread) {
  if (ensure_initialized() == nullptr)
    return logged_failure(ExtensionErrorKind::ServerUnreachable, "Extension state not initialized");
  const std::string temp_id = new_temporary_identifier();
  const std::string now = mutations::mutation_job_time();
  extension_log(fmt::format("Creating {} folder '{}' in {} (parent: {}, temp_id: {})", writer.label,
                            name, container, parent_id, temp_id));
  auto conn = operation_connection();
  if (!conn) return tl::unexpected(conn.error());
  std::optional<Row> created;
  std::optional<ExtensionError> reread_error;
  // An immediate transaction takes the write lock at its start, so the parent cannot change
  // identifier between the check and the insert. A returned message fails the step; `nullopt` lets
  // it succeed.
  auto failed = run_immediate_transaction(conn->get(), [&](db::Connection& c) -> StepFailure {
    // A step can return only text, so the error is also kept outside the lambda to preserve its
    // `NoSuchItem` kind.
    if ((reread_error = missing_temporary_parent(c, writer.container_type, parent_id)))
      return reread_error->message;
    if (auto inserted = writer.insert(c, new_folder_row(temp_id, container, name, row_parent, now));
        !inserted)
      return fmt::format("DB insert failed: {}", inserted.error().message());
    if (auto queued = enqueue_mkdir(c, writer.container_type, container, parent_id, name, temp_id);
        !queued)
      return fmt::format("Failed to enqueue mkdir: {}", queued.error().message());
    // The same connection sees its own uncommitted insert, so the row can be read before the
    // transaction ends, and a failed read still fails the whole step.
    auto row = reread(c, temp_id);
    if (!row) {
      reread_error = ExtensionError{ExtensionErrorKind::NoSuchItem,
                                    fmt::format("Re-read failed: {}", row.error().message())};
      return reread_error->message;
    }
    created = std::move(*row);
    return std::nullopt;
  });
  // The saved error wins because it carries a precise kind; insert and queue failures fall back to
  // the transaction's own error.
  if (failed) return tl::unexpected(reread_error ? *reread_error : *failed);
  // `created` is filled on the only path that returns `nullopt`, so it holds a row whenever the
  // transaction succeeded.
  return std::move(*created);
}

// Here `label` does two jobs: it is logged and it selects the table for the parent check, so it
// must stay `workspace` or `share`. `target` builds the destination the upload job carries.
struct FileWriter {
  std::string_view label;
  Status (*insert)(db::Connection&, const db::NodeFileRecord&);
  upload::UploadTarget (*target)(std::string container, std::string parent_folder_id);
};

template <class Row, class Reread>
ExtensionResult<Row> upload_file(const FileWriter& writer, std::string_view container,
                                 std::string_view parent_folder_id, std::string_view name,
                                 const fs::path& content, Reread reread) {
  if (ensure_initialized() == nullptr)
    return logged_failure(ExtensionErrorKind::ServerUnreachable, "Extension state not initialized");
  const std::string temp_id = new_temporary_identifier();
  const std::string now = mutations::mutation_job_time();
  // The copy is made before the transaction so that a large file does not hold the write lock. It
  // is named after the temporary identifier, so two files with the same name do not share a base
  // name.
  auto copied = copy_to_upload_staging(content, temp_id);
  if (!copied) return tl::unexpected(copied.error());
  const fs::path staged = std::move(*copied);
  // Must run on each failure after the copy: without a committed job nothing refers to the staged
  // file. Errors are ignored so that the original failure is the one reported.
  auto remove_staged = [&] {
    std::error_code ignored;
    fs::remove(staged, ignored);
  };
  std::error_code size_error;
  // Measures the copy, not the source, since the copy is what the job names. A failed measurement
  // records size 0 and does not stop the creation.
  const auto measured = fs::file_size(staged, size_error);
  const std::int64_t size = size_error ? 0 : static_cast<std::int64_t>(measured);
  extension_log(fmt::format("Creating {} file '{}' in {} (parent: {}, temp_id: {}, size: {})",
                            writer.label, name, container, parent_folder_id, temp_id, size));
  db::NodeFileRecord row;
  row.file_id = temp_id;
  row.container_id = std::string(container);
  row.refreshed = row.created = row.modified = now;
  row.name = std::string(name);
  // The table stores the container's own id as parent at the top level: `root` in workspace `W1`
  // gives `W1` here, while the upload target below still receives `root`.
  row.parent = parent_folder_id == "root" ? std::string(container) : std::string(parent_folder_id);
  row.version = "0";
  row.size = size;
  row.mimetype = mime_type_for_name(name);
  row.mimecategory = mime_category_of(row.mimetype);
  row.node_type = "file";

  auto conn = operation_connection();
  if (!conn) {
    remove_staged();
    return tl::unexpected(conn.error());
  }
  std::optional<Row> created;
  std::optional<ExtensionError> reread_error;
  auto failed = run_immediate_transaction(conn->get(), [&](db::Connection& c) -> StepFailure {
    // Repeated inside the transaction although `create_for_parent` has already found the folder,
    // because that lookup ran earlier and without this lock.
    if ((reread_error = missing_temporary_parent(c, writer.label, parent_folder_id)))
      return reread_error->message;
    if (auto inserted = writer.insert(c, row); !inserted)
      return fmt::format("DB insert failed: {}", inserted.error().message());
    // An empty file is sent like any other: it is the user's file (a `touch`, a `.gitkeep`).
    if (auto queued = upload::enqueue_upload_job(
            c, name, staged.string(),
            writer.target(std::string(container), std::string(parent_folder_id)));
        !queued)
      return fmt::format("Failed to enqueue upload job: {}", queued.error().message());
    // Reading back gives the caller the row as the database holds it, not the record built above.
    auto reread_row = reread(c, temp_id);
    if (!reread_row) {
      reread_error =
          ExtensionError{ExtensionErrorKind::NoSuchItem,
                         fmt::format("Re-read failed: {}", reread_row.error().message())};
      return reread_error->message;
    }
    created = std::move(*reread_row);
    return std::nullopt;
  });
  if (failed) {
    remove_staged();
    return tl::unexpected(reread_error ? *reread_error : *failed);
  }
  // The staged file is kept on success: the queued job refers to it by path.
  return std::move(*created);
}

// `FileWriter` holds a plain function pointer, so each target type gets a small function that
// wraps it in the common `UploadTarget`.
upload::UploadTarget add_to_workspace(std::string workspace_id, std::string parent) {
  return upload::AddToWorkspace{std::move(workspace_id), std::move(parent)};
}
upload::UploadTarget add_to_share(std::string share_id, std::string parent) {
  return upload::AddToShare{std::move(share_id), std::move(parent)};
}

// The item a folder request names that already exists (the stale-folder match).
objc::Id matching_child_folder(const std::string& parent, const std::string& name) {
  // Lists the parent's children and returns the first folder whose name matches byte for byte. A
  // file of that name is passed over, and no match gives an empty id.
  for (objc::Id& child : enumerate_container(parent)) {
    const ItemRecord& record = item_record(child.get());
    if (record.is_folder && record.filename == name) return child;
  }
  return {};
}

// A folder identifier does not say which workspace or share it belongs to; the row does. The row
// is moved out, so it outlives the connection used to read it.
template <class Row>
tl::expected<Row, ExtensionError> parent_folder_row(std::string_view folder_id,
                                                    Result<Row> (*lookup)(db::Connection&,
                                                                          std::string_view)) {
  auto conn = operation_connection();
  if (!conn) return tl::unexpected(conn.error());
  auto row = lookup(conn->get(), folder_id);
  if (!row)
    return logged_failure(ExtensionErrorKind::NoSuchItem,
                          fmt::format("Parent folder not found: {}", row.error().message()));
  return std::move(*row);
}

ExtensionResult<objc::Id> create_for_parent(const CreateItemRequest& request) {
  const ParsedIdentifier parent = parse_item_identifier(request.parent_identifier);
  const std::string& name = request.filename;
  // The absence of a content path is the only sign of a folder; an empty file still arrives with a
  // path.
  const bool folder = !request.content_path;
  // Serves files as well as folders: the row's type selects the item builder at compile time, and
  // an error passes through unchanged. `if constexpr` is needed because each builder must be
  // compiled only for its own row type.
  auto folder_item = [](auto row) -> ExtensionResult<objc::Id> {
    if (!row) return tl::unexpected(row.error());
    using Row = std::decay_t<decltype(*row)>;
    if constexpr (std::is_same_v<Row, db::WorkspaceFolderRow>)
      return workspace_folder_item(*row);
    else if constexpr (std::is_same_v<Row, db::ShareFolderRow>)
      return share_folder_item(*row);
    else if constexpr (std::is_same_v<Row, db::WorkspaceFileRow>)
      return workspace_file_item(*row);
    else
      return share_file_item(*row);
  };
  // Empty for a folder request, where no branch uses it.
  const fs::path content = request.content_path.value_or(std::string());
  switch (parent.kind) {
    case Kind::Workspace:
      // At the top of a container the two parents differ: the job gets `root`, the row gets the
      // container's id. Inside a folder, further down, both are the folder's id.
      if (folder) return folder_item(create_workspace_folder(parent.id, "root", parent.id, name));
      return folder_item(upload_workspace_file(parent.id, "root", name, content));
    case Kind::Share:
      if (folder) return folder_item(create_share_folder(parent.id, "root", parent.id, name));
      return folder_item(upload_share_file(parent.id, "root", name, content));
    case Kind::WorkspaceFolder: {
      auto row =
          parent_folder_row<db::WorkspaceFolderRow>(parent.id, &workspace_folder_from_external_id);
      if (!row) return tl::unexpected(row.error());
      if (folder)
        return folder_item(create_workspace_folder(row->workspace_id, parent.id, parent.id, name));
      return folder_item(upload_workspace_file(row->workspace_id, parent.id, name, content));
    }
    case Kind::ShareFolder: {
      auto row = parent_folder_row<db::ShareFolderRow>(parent.id, &share_folder_from_external_id);
      if (!row) return tl::unexpected(row.error());
      if (folder)
        return folder_item(create_share_folder(row->share_id, parent.id, parent.id, name));
      return folder_item(upload_share_file(row->share_id, parent.id, name, content));
    }
    // An identifier that cannot be parsed is kept apart from the default case: its error kind is
    // not `Unsupported`, so `create_item` does not go on to search for an existing folder.
    case Kind::Unknown:
      return logged_failure(
          ExtensionErrorKind::ServerUnreachable,
          fmt::format("Unknown parent identifier: {}", request.parent_identifier));
    // The remaining kinds are recognised but cannot take new items. `Unsupported` is the kind that
    // lets `create_item` look for a folder already there.
    default:
      return logged_failure(ExtensionErrorKind::Unsupported,
                            fmt::format("Parent {} does not support {} creation",
                                        request.parent_identifier, folder ? "folder" : "file"));
  }
}

// A copy-on-write clone where the file system offers one (btrfs, XFS); false otherwise, with
// nothing left behind but an empty destination that the plain copy then replaces.
bool clone_file(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // The mode is private to the user for the moment; `stage_upload_copy` applies the source's
  // permissions afterwards.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool cloned = false;
  if (out >= 0) {
    // Shares the source's blocks instead of copying bytes, which needs both files on the same file
    // system; elsewhere the call fails and the caller copies.
    cloned = ::ioctl(out, FICLONE, in) == 0;
    ::close(out);
  }
  ::close(in);
  return cloned;
}

}  // namespace

// Makes a random (version 4) UUID in lower-case hex, 36 characters with its dashes.
std::string new_uuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got` until all 16 are filled.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy at all: nothing sound can be created
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10. If both bytes were 0xFF they would become 0x4F and 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string new_temporary_identifier() { return "temp_" + new_uuid(); }

// Only the name decides; the content is not read. A missing extension and one absent from the
// table both give the generic binary type.
std::string mime_type_for_name(std::string_view name) {
  if (auto extension = name_extension(name)) {
    const std::string lower = lower_ascii(*extension);
    for (const auto& [ext, type] : kMimeTypes) {
      if (ext == lower) return std::string(type);
    }
  }
  return "application/octet-stream";
}

// `image/png` gives `image`. Without a slash `find` returns `npos`, and the whole text is the
// category.
std::string mime_category_of(std::string_view mime_type) {
  return std::string(mime_type.substr(0, mime_type.find('/')));
}

// Copies `source` into `folder` and returns the path of the copy. Each failure is returned as
// `ServerUnreachable` with the paths in its message, which lets `copy_to_upload_staging` try
// another folder.
ExtensionResult<fs::path> stage_upload_copy(const fs::path& source, const fs::path& folder,
                                            std::string_view base_name) {
  std::error_code error;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, error);
  if (error)
    return tl::unexpected(ExtensionError{
        ExtensionErrorKind::ServerUnreachable,
        fmt::format("Failed to create uploads dir {}: {}", folder.string(), error.message())});
  // The base name stands alone as the file's name, so it must not be empty or a folder link.
  const fs::path destination = folder / upload::staged_copy_name(path_safe_component(base_name));
  // Turns away directories and other special files before a destination is created. With `error`
  // clear the source was found but is of another kind, hence the separate text.
  if (!fs::is_regular_file(source, error)) {
    const std::string why = error ? error.message() : std::string("not a regular file");
    return tl::unexpected(ExtensionError{
        ExtensionErrorKind::ServerUnreachable,
        fmt::format("Failed to copy {} to {}: {}", source.string(), destination.string(), why)});
  }
  // Overwriting is required, because a failed clone may already have created the destination.
  // After a successful clone `error` is still clear from the check above.
  if (!clone_file(source, destination))
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
  // Needed above all after a clone, whose destination was opened with mode 0600 whatever the
  // source had.
  if (!error) fs::permissions(destination, fs::status(source).permissions(), error);
  if (error)
    return tl::unexpected(ExtensionError{ExtensionErrorKind::ServerUnreachable,
                                         fmt::format("Failed to copy {} to {}: {}", source.string(),
                                                     destination.string(), error.message())});
  extension_log(fmt::format("Copied upload source to staging: {}", destination.string()));
  return destination;
}

// Tries the uploads folder in the container first, then the one in the temporary folder. The first
// failure is only logged; the caller sees the error of the second attempt.
ExtensionResult<fs::path> copy_to_upload_staging(const fs::path& source,
                                                 std::string_view base_name) {
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr)
    return logged_failure(ExtensionErrorKind::ServerUnreachable, "Extension state not initialized");
  auto staged = stage_upload_copy(source, state->container / "uploads", base_name);
  if (staged) return staged;
  extension_log(fmt::format("Failed to copy to group uploads dir, falling back to temp_dir: {}",
                            staged.error().message));
  return stage_upload_copy(source, state->temp_dir / "uploads", base_name);
}

ExtensionResult<db::WorkspaceFolderRow> create_workspace_folder(std::string_view workspace_id,
                                                                std::string_view parent_id,
                                                                std::string_view row_parent,
                                                                std::string_view name) {
  // The insert and the lookup must concern the same table, since the re-read looks for the
  // temporary identifier just inserted.
  return create_folder<db::WorkspaceFolderRow>(
      {"workspace", "workspace", &insert_new_workspace_folder}, workspace_id, parent_id, row_parent,
      name, [](db::Connection& c, std::string_view id) {
        return workspace_folder_from_external_id(c, id);
      });
}

ExtensionResult<db::ShareFolderRow> create_share_folder(std::string_view share_id,
                                                        std::string_view parent_id,
                                                        std::string_view row_parent,
                                                        std::string_view name) {
  return create_folder<db::ShareFolderRow>(
      {"share", "share", &insert_new_share_folder}, share_id, parent_id, row_parent, name,
      [](db::Connection& c, std::string_view id) { return share_folder_from_external_id(c, id); });
}

ExtensionResult<db::WorkspaceFileRow> upload_workspace_file(std::string_view workspace_id,
                                                            std::string_view parent_folder_id,
                                                            std::string_view name,
                                                            const fs::path& content) {
  // The label, insert, target and lookup all have to name the workspace side; the label also
  // steers the parent check in `upload_file`.
  return upload_file<db::WorkspaceFileRow>(
      {"workspace", &insert_new_workspace_file, &add_to_workspace}, workspace_id, parent_folder_id,
      name, content,
      [](db::Connection& c, std::string_view id) { return find_workspace_file(c, id); });
}

ExtensionResult<db::ShareFileRow> upload_share_file(std::string_view share_id,
                                                    std::string_view parent_folder_id,
                                                    std::string_view name,
                                                    const fs::path& content) {
  return upload_file<db::ShareFileRow>(
      {"share", &insert_new_share_file, &add_to_share}, share_id, parent_folder_id, name, content,
      [](db::Connection& c, std::string_view id) { return find_share_file(c, id); });
}

// Returns the new item, or for some folder requests one that already exists. An error carries only
// its mapped kind; the detailed message goes to the log.
tl::expected<objc::Id, fp::ProviderError> create_item(const CreateItemRequest& request) {
  const std::string& name = request.filename;
  // Checked before anything else, so an ignored file leaves no row, staged copy or job behind.
  if (is_ignored_file_name(name)) {
    extension_log(fmt::format("createItem: excluding metadata file '{}' from sync", name));
    return tl::unexpected(
        fp::ProviderError{{}, std::string(fp::kFileProviderErrorDomain), fp::kExcludedFromSync});
  }
  const bool folder = !request.content_path;
  extension_log(fmt::format("createItem: {} '{}' in parent {}", folder ? "folder" : "file", name,
                            request.parent_identifier));
  auto created = create_for_parent(request);
  if (created) return std::move(*created);
  // Only folders are matched, and only when the parent cannot take new items. Other failures, such
  // as a missing parent, are reported even if a folder of that name exists.
  if (folder && created.error().kind == ExtensionErrorKind::Unsupported) {
    if (objc::Id existing = matching_child_folder(request.parent_identifier, name)) {
      extension_log(fmt::format("createItem: matched stale folder '{}' to existing item {}", name,
                                item_record(existing.get()).identifier));
      // Reported as success, so the system ties its folder to the existing item; nothing was
      // inserted or queued for it.
      return existing;
    }
  }
  extension_log(fmt::format("{}: {}", folder ? "createItem error" : "createItem upload error",
                            created.error().message));
  return tl::unexpected(error_for_kind(created.error().kind));
}

}  // namespace kestro::extension
