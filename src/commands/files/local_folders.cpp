/*
 * Builds the local path of a workspace or share folder from names in the database, and shows an
 * existing path in the desktop's file manager. The open command finds the root folder, takes a
 * pooled connection and passes both to the resolver for the container type. A resolver collects
 * names from the outermost level inward, and join checks each one before appending it to the root.
 * Errors from the required lookups travel back as Result values, while a share folder walk that
 * breaks off is only logged and yields the names it has.
 */
#include "commands/files/local_folders.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "commands/files/folder_walk.h"
#include "commands/mount/mount.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "db/records/projections.h"
#include "db/sql/run.h"
#include "db/statements/orgs.h"
#include "db/statements/share_nodes.h"
#include "db/statements/shares.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"
#include "platform/shell/opening_wait.h"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;

struct WorkspaceNames {
  // Without a value the organisation level is left out of the path.
  std::optional<std::string> org_domain;
  std::string name;
};

// A value of any other type becomes nullopt instead of an error, which suits columns that may be
// unset.
std::optional<std::string> optional_text(const db::SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// A column past the end of the row and a value that is not text give the same error, so callers
// need no size check of their own.
Result<std::string> required_text(const db::Row& row, std::size_t column) {
  if (column < row.size()) {
    if (const auto* text = std::get_if<std::string>(&row[column])) return *text;
  }
  return fail(fmt::format("column {} is not text", column));
}

Result<WorkspaceNames> load_workspace_org_domain_and_name(db::Connection& db,
                                                          std::string_view workspace_id) {
  KESTRO_ASSIGN_OR_RETURN(db::Row row,
                          db::load_one(db, db::select_workspace_org_domain_and_name(workspace_id)));
  // row[0] is read directly at the end, so the size has to be checked here; required_text guards
  // only the column it is given.
  if (row.size() < 2) return fail("workspace row has too few columns");
  KESTRO_ASSIGN_OR_RETURN(std::string name, required_text(row, 1));
  return WorkspaceNames{optional_text(row[0]), std::move(name)};
}

// The organisation folder's name: empty without a domain; the domain itself when the name
// cannot be read.
std::string org_folder_name(db::Connection& db, const std::optional<std::string>& domain) {
  if (!domain || domain->empty()) return {};
  auto row = db::load_one(db, db::select_org_name_by_domain(*domain));
  if (!row) return *domain;
  auto name = required_text(*row, 0);
  return name ? *name : *domain;
}

// Climbs from `start` through the parent ids until it meets `stop`, then reverses the names so
// that the outermost comes first. If folder C lies in B and B lies directly under `stop`, the walk
// gathers C, B and returns B, C. The name of `stop` itself is not included, and `start` equal to
// `stop` gives an empty list.
std::vector<std::string> walk_share_folders(db::Connection& db, std::string_view start,
                                            std::string_view stop) {
  std::vector<std::string> names;
  std::string current(start);
  // The ids visited so far. A chain of parents that loops without reaching `stop` would otherwise
  // keep the walk going forever.
  std::vector<std::string> seen;
  while (current != stop) {
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) {
      KESTRO_LOG_DEBUG(kFilesTarget, "walk_share_folders: folder lookup ended",
                       log::field("folder_id", current),
                       log::field("error", "folder chain repeats"));
      break;
    }
    seen.push_back(current);
    auto row = db::load_one(db, db::select_share_folder_name_and_parent(current));
    // When the lookup fails, both results carry its error, so the single check below covers a
    // failed lookup as well as a column that is not text.
    Result<std::string> name =
        row ? required_text(*row, 0) : Result<std::string>(fail(row.error()));
    Result<std::string> parent =
        row ? required_text(*row, 1) : Result<std::string>(fail(row.error()));
    // Both columns are needed before the name is kept: a folder whose parent cannot be read adds
    // nothing to the list.
    if (!name || !parent) {
      KESTRO_LOG_DEBUG(kFilesTarget, "walk_share_folders: folder lookup ended",
                       log::field("folder_id", current),
                       log::field("error", !name ? name.error() : parent.error()));
      break;
    }
    names.push_back(std::move(*name));
    current = std::move(*parent);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

// Joins the components below `root`, each checked to stay one component.
Result<std::string> join(const std::string& root, const std::vector<std::string>& components) {
  fs::path path(root);
  for (const std::string& c : components) {
    // The check has to come before the append: operator/= with an absolute right-hand side
    // replaces the whole left side, so a component such as "/tmp" would discard the root.
    KESTRO_TRY(check_path_component(c));
    path /= c;
  }
  return path.string();
}

// Here the container is the workspace itself, so its id also marks where the folder walk ends.
// With organisation "Acme", workspace "Design" and a walk that returns "Plans", "Drafts", the
// result is the root followed by Acme/Design/Plans/Drafts.
Result<std::string> workspace_path(db::Connection& db, const std::string& root,
                                   const std::string& container_id, const std::string& parent_id) {
  auto workspace = load_workspace_org_domain_and_name(db, container_id);
  if (!workspace) {
    KESTRO_LOG_WARN(kFilesTarget, "open_local_folder: workspace not found",
                    log::field("container_id", container_id),
                    log::field("error", workspace.error()));
    return fail("Workspace not found: " + workspace.error().message());
  }
  std::vector<std::string> components;
  // An empty name means there is no organisation level, and the workspace folder then sits
  // directly under the root.
  if (std::string org = org_folder_name(db, workspace->org_domain); !org.empty()) {
    components.push_back(std::move(org));
  }
  components.push_back(workspace->name);
  for (std::string& name : walk_workspace_folders(db, parent_id, container_id)) {
    components.push_back(std::move(name));
  }
  KESTRO_ASSIGN_OR_RETURN(std::string path, join(root, components));
  KESTRO_LOG_INFO(kFilesTarget, "open_local_folder: resolved workspace path",
                  log::field("path", path));
  return path;
}

// Tries the workspace folder linked to the share first and falls back to the share's parent
// workspace only when no such link exists. The title is required on both routes, although only the
// fallback puts it into the path.
Result<std::string> share_path(db::Connection& db, const std::string& root,
                               const std::string& container_id, const std::string& parent_id) {
  auto share = db::load_one(db, db::select_share_title_and_workspace(container_id));
  Result<std::string> title =
      share ? required_text(*share, 0) : Result<std::string>(fail(share.error()));
  if (!title) {
    KESTRO_LOG_WARN(kFilesTarget, "open_local_folder: share not found",
                    log::field("container_id", container_id), log::field("error", title.error()));
    return fail("Share not found: " + title.error().message());
  }
  // Needed only by the fallback route, so a missing or non-text column is not an error yet.
  const std::optional<std::string> parent_workspace =
      share->size() > 1 ? optional_text((*share)[1]) : std::nullopt;
  // The walk stops at the share's id, so the share's own root is not among these names. Each route
  // adds that level itself before appending them.
  const std::vector<std::string> share_folders = walk_share_folders(db, parent_id, container_id);

  auto linked = db::load_one(db, db::select_workspace_folder_by_share(container_id));
  std::vector<std::string> components;
  if (linked) {
    Result<std::string> folder_parent = required_text(*linked, 1);
    Result<std::string> workspace_id = required_text(*linked, 2);
    if (!folder_parent || !workspace_id) {
      return fail("Failed to look up share workspace folder: " +
                  (!folder_parent ? folder_parent.error() : workspace_id.error()).message());
    }
    auto workspace = load_workspace_org_domain_and_name(db, *workspace_id);
    if (!workspace) return fail("Workspace not found: " + workspace.error().message());
    std::string org = org_folder_name(db, workspace->org_domain);
    // On this route the share's root level is named after the linked workspace folder, not after
    // the share's title.
    auto root_name = db::load_one(db, db::select_workspace_folder_name_by_share(container_id));
    Result<std::string> shared_folder =
        root_name ? required_text(*root_name, 0) : Result<std::string>(fail(root_name.error()));
    if (!shared_folder) {
      return fail("Share root folder not found: " + shared_folder.error().message());
    }
    if (!org.empty()) components.push_back(std::move(org));
    components.push_back(workspace->name);
    // The walk starts at the parent of the linked folder because that folder's own name follows
    // separately. A folder "Client" inside "Projects" of workspace "Design", with "Drafts" wanted
    // inside the share, ends in Design/Projects/Client/Drafts.
    for (std::string& name : walk_workspace_folders(db, *folder_parent, *workspace_id)) {
      components.push_back(std::move(name));
    }
    components.push_back(std::move(*shared_folder));
    components.insert(components.end(), share_folders.begin(), share_folders.end());
    KESTRO_ASSIGN_OR_RETURN(std::string path, join(root, components));
    KESTRO_LOG_INFO(kFilesTarget, "open_local_folder: resolved share path via workspace",
                    log::field("path", path));
    return path;
  }
  // Only a missing row means that the share is not linked. Other database errors are reported,
  // since taking the fallback after a failed query could produce the path of a different place.
  if (!linked.error().find<db::RowNotFound>()) {
    return fail("Failed to look up share workspace folder: " + linked.error().message());
  }
  if (!parent_workspace) {
    KESTRO_LOG_WARN(kFilesTarget, "open_local_folder: orphaned share cannot be resolved on macOS");
    return fail("Share is not linked to a workspace and cannot be opened");
  }
  auto workspace = load_workspace_org_domain_and_name(db, *parent_workspace);
  if (!workspace) return fail("Workspace not found: " + workspace.error().message());
  if (std::string org = org_folder_name(db, workspace->org_domain); !org.empty()) {
    components.push_back(std::move(org));
  }
  components.push_back(workspace->name);
  // The title stands for the share's root here, directly below the workspace: title "Client" with
  // share folder "Drafts" ends in Design/Client/Drafts.
  components.push_back(*title);
  components.insert(components.end(), share_folders.begin(), share_folders.end());
  KESTRO_ASSIGN_OR_RETURN(std::string path, join(root, components));
  KESTRO_LOG_INFO(kFilesTarget,
                  "open_local_folder: resolved share path via parent_workspace fallback",
                  log::field("path", path));
  return path;
}

}  // namespace

// The dot names are compared as a whole, so "..notes" passes while ".." is refused. Refusing every
// '/' also rules out absolute names.
Status check_path_component(std::string_view name) {
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    std::string shown(name);
    // NUL bytes are shown as '?' so that they do not end up in the error text.
    std::replace(shown.begin(), shown.end(), '\0', '?');
    return fail(fmt::format("Invalid folder name from the service: \"{}\"", shown));
  }
  return ok();
}

Result<json::Value> open_local_folder_command(const CommandContext& context,
                                              const CommandArgs& args) {
  const std::string& container_type = args.text(0);
  const std::string& container_id = args.text(1);
  const std::string& parent_id = args.text(2);
  KESTRO_LOG_INFO(kFilesTarget, "open_local_folder called",
                  log::field("container_type", container_type),
                  log::field("container_id", container_id), log::field("parent_id", parent_id));
  // Resolved before a connection is requested, so a missing mount is reported without using the
  // pool.
  const std::optional<std::string> root = resolve_file_provider_folder(context.app.domain());
  if (!root) return fail("File Provider mount not found in ~/Library/CloudStorage/");
  std::optional<db::PooledConnection> connection = context.state().get_pooled_connection();
  if (!connection) {
    KESTRO_LOG_WARN(kFilesTarget, "open_local_folder: no database connection");
    return fail("No database connection");
  }
  // The lambda is called on the spot, which lets each branch return its own Result into one
  // variable. The comparison is exact, so "Workspace" counts as unknown.
  Result<std::string> path = [&]() -> Result<std::string> {
    if (container_type == "workspace") {
      return workspace_path(connection->get(), *root, container_id, parent_id);
    }
    if (container_type == "share") {
      return share_path(connection->get(), *root, container_id, parent_id);
    }
    KESTRO_LOG_WARN(kFilesTarget, "open_local_folder: unknown container type",
                    log::field("container_type", container_type));
    return fail("Unknown container type: " + container_type);
  }();
  if (!path) return fail(path.error().message());
  return json::Value(*path);
}

// The status call follows symbolic links, so a link whose target is gone is reported as a path
// that does not exist.
Result<json::Value> reveal_path_command(const CommandContext& context, const CommandArgs& args) {
  const std::string& path = args.text(0);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return fail("Path does not exist: " + path);
  // Gives the file manager an absolute path without links or ".." parts. It has its own error
  // check because the path can disappear after the status call.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  // The file manager starts off the main loop; this task waits for the opener's end.
  shell::Runtime& runtime = context.shell.runtime();
  KESTRO_TRY(shell::wait_for_opening(
      [&](shell::OpenDone done) { runtime.reveal_path(canonical, std::move(done)); },
      context.app.shutdown_token()));
  return json::Value(nullptr);
}

}  // namespace kestro::commands
