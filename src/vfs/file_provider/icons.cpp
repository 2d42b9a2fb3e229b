/*
 * Works out which folders under the domain's root deserve a custom icon and sets those icons,
 * several times over. `icon_thread_main` supplies the connection source and hands over to
 * `apply_folder_icons`, whose loop runs `apply_folder_icons_attempt`. An attempt needs a
 * connection, the root path and the icon folder, in that order, and gives up with 0 when one is
 * missing. It then takes the targets from `build_icon_targets` and handles them one by one. No
 * result is carried from one attempt to the next, so a folder missing the first time can still get
 * its icon later.
 */
#include "vfs/file_provider/icons.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "db/helpers/container_lookups.h"
#include "db/records/load.h"
#include "db/records/node_rows.h"
#include "db/records/org_row.h"
#include "db/records/projections.h"
#include "db/records/share_row.h"
#include "db/records/workspace_row.h"
#include "db/statements/orgs.h"
#include "db/statements/shares.h"
#include "db/statements/workspace_nodes.h"
#include "db/statements/workspaces.h"
#include "state/app_state.h"
#include "vfs/file_provider/root_url.h"

namespace kestro::vfs::file_provider {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIconsLogTarget = "kestro_desktop_lib::vfs::file_provider::icons";

// The names become path components, so ".." would climb out of the root and a name starting with
// "/" would replace the whole path in `operator/=`. The length 2 is spelled out because the NUL
// would otherwise end the search set after "/".
bool safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Appends the target when every component is a plain name.
void add_target(std::vector<IconTarget>& targets, const fs::path& root,
                const std::vector<std::string>& components, std::string icon) {
  fs::path path = root;
  for (const std::string& component : components) {
    // One bad name drops the whole target. Leaving out just that component would put the icon on a
    // different folder.
    if (!safe_component(component)) return;
    path /= component;
  }
  targets.push_back({std::move(path), std::move(icon)});
}

// The names of the folder's ancestors below its workspace, top first; empty when the walk
// meets a cycle, since then the folder has no place in the tree.
std::optional<std::vector<std::string>> ancestor_names(db::Connection& connection,
                                                       const db::WorkspaceFolderRow& folder) {
  std::vector<std::string> names;
  // Seeded with the folder itself, so a chain that leads back to it is recognised as a cycle too.
  std::set<std::string> seen{folder.folder_id};
  std::string current = folder.parent;
  // A top-level folder has the workspace's id as its parent, so the loop does not run and the
  // answer is an empty list, which differs from the nothing that a cycle gives.
  while (current != folder.workspace_id) {
    if (!seen.insert(current).second) return std::nullopt;
    auto entry = db::load_first_record(
        connection, db::select_workspace_folder_name_and_parent(current), db::decode_text_pair_row);
    if (!entry) break;
    names.push_back(entry->first);
    current = entry->second;
  }
  // The walk collects names from the bottom up. For a folder D inside C inside B, `names` is {C,
  // B} and the result is {B, C}.
  return std::vector<std::string>(names.rbegin(), names.rend());
}

// True when `path`, with the symbolic links of its existing part resolved, lies below
// `real_root` (the root resolved the same way): a link inside the tree must not lead an icon
// elsewhere.
bool stays_inside(const fs::path& real_root, const fs::path& path) {
  std::error_code ec;
  // The weak form accepts a path whose last components do not exist yet, so targets can be checked
  // before their folders appear.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // The comparison goes component by component, not by characters: with the root "/m/K", the path
  // "/m/K2/x" differs at "K2" and is refused. The second condition refuses the root itself, which
  // is not below itself.
  auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return r == real_root.end() && p != real.end();
}

}  // namespace

// The paths are returned whether or not the folders exist; the attempt skips the missing ones. The
// link check comes last, over all groups together.
std::vector<IconTarget> build_icon_targets(db::Connection& connection, const fs::path& root) {
  std::vector<IconTarget> targets;

  if (auto orgs = db::load_all_records(connection, db::select_all_orgs(), db::decode_org_row)) {
    for (const db::OrgRow& org : *orgs) {
      add_target(targets, root, {org.name}, "org.icns");
      auto workspaces = db::load_all_records(
          connection, db::select_org_workspaces_with_status(org.domain), db::decode_workspace_row);
      // Only this organisation's workspaces are lost here; its own target has already been added.
      if (!workspaces) continue;
      for (const db::WorkspaceRow& workspace : *workspaces) {
        add_target(targets, root, {org.name, workspace.name}, "workspace.icns");
      }
    }
  }

  // Added without asking the database, so it is present even when the shares query fails.
  add_target(targets, root, {std::string(kSharedWithMeFolder)}, "share.icns");

  if (auto shares =
          db::load_all_records(connection, db::select_shares_with_status(), db::decode_share_row)) {
    for (const db::ShareRow& share : *shares) {
      add_target(targets, root, {std::string(kSharedWithMeFolder), share.title},
                 share.share_category == "portal" ? "portal.icns" : "share.icns");
    }
  }

  if (auto folders = db::load_all_records(connection, db::select_share_linked_workspace_folders(),
                                          db::decode_workspace_folder_row)) {
    for (const db::WorkspaceFolderRow& folder : *folders) {
      // The folder row gives its workspace by id only, while the path needs the names of the
      // workspace and its organisation. If either cannot be loaded, no path can be formed and the
      // folder is left out.
      auto workspace = db::load_workspace_by_id(connection, folder.workspace_id);
      if (!workspace) continue;
      auto org = db::load_org_for_workspace(*workspace, connection);
      if (!org) continue;
      auto ancestors = ancestor_names(connection, folder);
      if (!ancestors) continue;
      // Organisation "Acme", workspace "Design", ancestors {B, C} and folder D give
      // "Acme/Design/B/C/D" below the root.
      std::vector<std::string> components{org->name, workspace->name};
      components.insert(components.end(), ancestors->begin(), ancestors->end());
      components.push_back(folder.name);
      add_target(targets, root, components, "share.icns");
    }
  }

  std::error_code ec;
  // The root has to be resolved as well: if it were itself reached through a link, no resolved
  // target would start with it. When it cannot be resolved nothing can be checked, so no target is
  // returned.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return {};
  std::erase_if(targets, [&](const IconTarget& t) { return !stays_inside(real_root, t.path); });
  return targets;
}

std::optional<fs::path> app_resources_path(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  const fs::path dir = executable->parent_path();
  // The file system's root is its own parent, hence the comparison. Both "/exe" and the relative
  // "bin/exe" end here with nothing.
  if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  std::error_code ec;
  const fs::path resources = dir.parent_path() / "Resources";
  if (fs::is_directory(resources, ec)) return resources;

  // Level 0 is the executable's own folder and level 4 the fourth above it: for "/w/a/b/c/d/exe"
  // the search runs from "/w/a/b/c/d" up to "/w", or stops sooner at the file system's root.
  fs::path candidate = dir;
  for (int level = 0; level <= 4; ++level) {
    const fs::path icons = candidate / "KestroFileProvider" / "icons";
    if (fs::is_directory(icons, ec)) {
      KESTRO_LOG_INFO(kIconsLogTarget, "app_resources_path: using dev fallback",
                      log::field("path", icons.string()));
      return icons;
    }
    if (!candidate.has_parent_path() || candidate.parent_path() == candidate) break;
    candidate = candidate.parent_path();
  }
  return std::nullopt;
}

std::size_t apply_folder_icons_attempt(const IconEnvironment& env, int attempt) {
  // This local keeps the connection until the function returns, so it stays in use while the icons
  // are being set.
  std::optional<db::PooledConnection> connection = env.connection ? env.connection() : std::nullopt;
  if (!connection) {
    KESTRO_LOG_WARN(kIconsLogTarget,
                    "apply_folder_icons: could not get DB connection — will retry");
    return 0;
  }
  const std::optional<std::string> root = get_user_visible_root_url(env.domain);
  if (!root) {
    KESTRO_LOG_INFO(kIconsLogTarget,
                    "apply_folder_icons: no user-visible root URL — domain may not be registered");
    KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: no targets — will retry");
    return 0;
  }
  KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: root URL", log::field("path", *root));
  const std::optional<fs::path> resources = app_resources_path(env.domain.executable);
  if (!resources) {
    KESTRO_LOG_WARN(kIconsLogTarget,
                    "apply_folder_icons: could not locate app Resources directory");
    KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: no targets — will retry");
    return 0;
  }
  KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: resources path",
                  log::field("path", resources->string()));

  const std::vector<IconTarget> targets = build_icon_targets(connection->get(), *root);
  KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: targets built",
                  log::field("count", targets.size()));

  // Each target lands in exactly one count, so the three add up to the total: of 10 targets with 3
  // missing and 5 set, 2 have failed.
  std::size_t applied = 0, skipped = 0, failed = 0;
  // Four icon files serve hundreds of folders: each is loaded once an attempt.
  std::map<std::string, bool> image_loaded;
  for (const IconTarget& target : targets) {
    std::error_code ec;
    (void)fs::status(target.path, ec);
    // A path whose status cannot be read counts as skipped, not as failed.
    if (ec || !fs::exists(target.path, ec)) {
      KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: target path does not exist — skipping",
                      log::field("path", target.path.string()), log::field("icon", target.icon));
      ++skipped;
      continue;
    }
    const fs::path image = *resources / target.icon;
    // Stays false, and so counts as failed, when the image does not load or there is no setter.
    bool set = false;
    // `first` is true only when the icon name is new to the map. An image that failed to load is
    // not tried again in this attempt, but the next attempt starts with an empty map.
    auto [loaded, first] = image_loaded.try_emplace(target.icon, false);
    if (first) loaded->second = platform::fileprovider::image_loads(image);
    if (!loaded->second) {
      KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: failed to load icon image",
                      log::field("path", image.string()));
    } else if (env.setter) {
      set = env.setter->set_icon(image, target.path);
    }
    KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: setIcon result",
                    log::field("path", target.path.string()), log::field("icon", target.icon),
                    log::field("success", set));
    (set ? applied : failed) += 1;
  }
  KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: summary",
                  log::field("total", targets.size()), log::field("applied", applied),
                  log::field("skipped_not_found", skipped), log::field("failed", failed));
  KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: attempt complete",
                  log::field("applied", applied), log::field("skipped_not_found", skipped),
                  log::field("attempt", attempt));
  return applied;
}

// All the attempts run even when an earlier one set every icon, and their results are ignored.
void apply_folder_icons(const IconEnvironment& env) {
  apply_folder_icons_attempt(env, 1);
  // These numbers only feed the log; the real waits come from `env.retry_delays`, so a change to
  // its defaults has to be made here too.
  constexpr std::array<int, 3> kDelaySecs{3, 8, 15};
  for (int i = 0; i < 3; ++i) {
    KESTRO_LOG_INFO(kIconsLogTarget, "apply_folder_icons: retrying after delay",
                    log::field("attempt", i + 2), log::field("delay_secs", kDelaySecs[i]));
    // The stop token is consulted only here, so an attempt that has begun runs to its end.
    if (env.stop.wait_for(env.retry_delays[static_cast<std::size_t>(i)])) return;
    apply_folder_icons_attempt(env, i + 2);
  }
}

// The connection source set here replaces whatever `env` carried. It refers to `state` without
// owning it, so the application state must outlive the thread's run.
void icon_thread_main(const state::AppState& state, IconEnvironment env) {
  env.connection = [&state] { return state.get_pooled_connection(); };
  apply_folder_icons(env);
}

}  // namespace kestro::vfs::file_provider
