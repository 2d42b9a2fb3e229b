/*
 * Expands a table of command names into permission manifests. Each command of a group yields an
 * allow and a deny permission, and the group's default set lists the allow permissions of its
 * default commands. The manifest placed in front, "core", has no permissions of its own: its
 * default set refers to the default sets of the core groups. Three groups also receive one special
 * permission each, which joins their default set.
 */
#include "config/capability_manifests.h"

#include <initializer_list>
#include <string>

namespace kestro::config {
namespace {

using Names = std::initializer_list<const char*>;

// One group: the commands its default set allows and the further commands it has.
struct GroupCommands {
  const char* manifest;
  // An initializer_list does not own its elements. These stay valid because kGroups is initialised
  // as an aggregate at namespace scope, which gives the arrays behind the lists the same lifetime;
  // filling them through a constructor would lose that.
  Names defaults;
  // Moving a command from here to the defaults puts its allow permission into the group's default
  // set, which widens what that set gives the frontend.
  Names others;
};

// What the frontend may reach is exactly the default sets; the further commands are listed so
// that the manifests know them (and refuse them by their absence from the grants).
const GroupCommands kGroups[] = {
    {"core:app",
     {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
      "shell_version"},
     {"app_show", "app_hide", "set_app_theme", "default_window_icon"}},
    {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
    {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"core:menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"},
     {}},
    {"core:path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"},
     {}},
    {"core:resources", {"close"}, {}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
     {}},
    {"core:webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
     {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
      "set_webview_focus", "webview_close", "print"}},
    {"core:window",
     {"get_all_windows",    "scale_factor",
      "inner_position",     "outer_position",
      "inner_size",         "outer_size",
      "is_fullscreen",      "is_minimized",
      "is_maximized",       "is_focused",
      "is_decorated",       "is_resizable",
      "is_maximizable",     "is_minimizable",
      "is_closable",        "is_visible",
      "is_enabled",         "title",
      "current_monitor",    "primary_monitor",
      "monitor_from_point", "available_monitors",
      "cursor_position",    "theme",
      "is_always_on_top",   "internal_toggle_maximize"},
     {"show", "hide", "close", "destroy", "set_title", "set_size", "set_position", "center",
      "minimize", "maximize", "unmaximize", "set_focus", "set_fullscreen", "set_always_on_top",
      "set_decorations", "start_dragging"}},
    {"autostart", {"enable", "disable", "is_enabled"}, {}},
    {"deep-link", {"get_current"}, {"register", "unregister", "is_registered"}},
    {"dialog", {"ask", "confirm", "message", "save", "open"}, {}},
    {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}, {}},
    {"notification",
     {"is_permission_granted", "request_permission", "notify", "register_action_types",
      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
      "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
      "permission_state"},
     {}},
    {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    {"os",
     {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"},
     {"hostname"}},
    {"store",
     {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
      "entries", "length", "reload", "save"},
     {}},
    {"updater", {"check", "download", "install", "download_and_install"}, {}},
};

// Underscores become hyphens in the permission's name only: "allow-" and "open_url" give
// "allow-open-url", while the command listed inside the permission stays "open_url".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

json::Value url_entry(std::string_view url) {
  json::Value entry = json::Value::object();
  entry.add("url", url);
  return entry;
}

}  // namespace

// Five is the length of "core:", so "core:window" becomes "window", while "store" and plain "core"
// come back whole. The result is a view into the argument's characters and is valid only as long
// as they are.
std::string_view manifest_group(std::string_view manifest) {
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return manifest;
}

std::vector<PermissionManifest> shell_permission_manifests() {
  std::vector<PermissionManifest> manifests;
  // "core" has only its default set, which joins the core groups' default sets.
  PermissionManifest core{"core", {}, {{"default", {}}}};
  // These names must match the "core:" entries of kGroups. A core group added there but not here
  // would get its own manifest, yet the default set of "core" would not include it.
  for (const char* group :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    core.sets.front().members.push_back(std::string("core:") + group + ":default");
  }
  for (const GroupCommands& group : kGroups) {
    PermissionManifest m{group.manifest, {}, {{"default", {}}}};
    // Both lists get the pair of permissions, so a command outside the default set can still be
    // named on its own. The "opener" group has three commands and so gets six permissions here.
    for (Names names : {group.defaults, group.others}) {
      for (const char* command : names) {
        // The braces fill, in order, the name, the allowed commands, the denied commands and the
        // scope; the deny entry below differs in which of the two command lists it fills.
        m.permissions.push_back({permission_name("allow-", command), {command}, {}, {}});
        m.permissions.push_back({permission_name("deny-", command), {}, {command}, {}});
      }
    }
    for (const char* command : group.defaults) {
      m.sets.front().members.push_back(permission_name("allow-", command));
    }
    const std::string_view name = group.manifest;
    if (name == "autostart") {
      // The plugin's default set also names its commands through one combined permission, so
      // each of them is granted twice.
      m.permissions.push_back(
          {"allow-autostart-commands", {"enable", "disable", "is_enabled"}, {}, {}});
      m.sets.front().members.push_back("allow-autostart-commands");
    }
    if (name == "opener") {
      GrantScope urls;
      for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        urls.allow.push_back(url_entry(url));
      }
      // This permission names no command and carries only the URL scope. With it "opener" has
      // seven permissions, and its default set has three members: two allowed commands and this
      // one.
      m.permissions.push_back({"allow-default-urls", {}, {}, std::move(urls)});
      m.sets.front().members.push_back("allow-default-urls");
    }
    if (name == "store") {
      // The frontend keeps its preferences in "settings.json"; no other store file (the
      // sign-in lives in "auth.json") is open to it.
      GrantScope files;
      json::Value entry = json::Value::object();
      entry.add("path", "settings.json");
      files.allow.push_back(std::move(entry));
      // Again a scope without commands, here keyed by "path" where the URL entries use "url". The
      // store commands themselves come from the allow permissions added above.
      m.permissions.push_back({"allow-settings-file", {}, {}, std::move(files)});
      m.sets.front().members.push_back("allow-settings-file");
    }
    manifests.push_back(std::move(m));
  }
  // The groups keep their table order behind "core", which ends up first although it is added
  // last.
  manifests.insert(manifests.begin(), std::move(core));
  return manifests;
}

}  // namespace kestro::config
