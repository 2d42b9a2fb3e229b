/*
 * Builds the permission table for the window "main" and answers single calls from it. Building
 * expands each granted identifier through the manifests into plain permissions, turns their
 * commands into keys, and files a grant under each key, with scopes stored apart and referred to
 * by id. Authorizing looks up the key, lets a matching deny grant refuse first, then merges the
 * scopes of the matching allow grants with the global scope of the group. A scope does not decide
 * the call here; its entries are handed back for the argument checks.
 */
#include "config/capability_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "config/capability_manifests.h"

namespace kestro::config {
namespace {

// One permission or set granted to the window "main", with the scope the grant adds.
struct CapabilityEntry {
  std::string identifier;
  std::optional<GrantScope> scope;
};

constexpr std::string_view kMainWindow = "main";

json::Value url_entry(std::string url) {
  json::Value entry = json::Value::object();
  entry.add("url", std::move(url));
  return entry;
}

// Only the HTTP bridge receives a scope with its grant. Each web domain is listed twice because a
// "*." entry covers subdomains but not the domain itself; the update host is granted by exact name
// alone.
std::vector<CapabilityEntry> granted_permissions(const CapabilityHosts& hosts) {
  GrantScope http;
  http.allow.push_back(url_entry("https://*." + hosts.web_dev_domain));
  http.allow.push_back(url_entry("https://" + hosts.web_dev_domain));
  http.allow.push_back(url_entry("https://*." + hosts.web_domain));
  http.allow.push_back(url_entry("https://" + hosts.web_domain));
  http.allow.push_back(url_entry("https://" + hosts.update_manifest_host));
  return {{"core:default", {}},
          {"autostart:default", {}},
          {"deep-link:default", {}},
          {"dialog:default", {}},
          {"http:default", std::move(http)},
          {"notification:default", {}},
          {"opener:default", {}},
          {"os:default", {}},
          {"store:default", {}},
          {"updater:default", {}}};
}

// Both pointers refer into the manifest list given to the Resolver, so that list must not change
// or go away while resolved permissions are in use.
struct ResolvedPermission {
  const PermissionManifest* manifest;
  const Permission* permission;
};

class Resolver {
 public:
  explicit Resolver(const std::vector<PermissionManifest>& manifests) : manifests_(manifests) {}

  // Every permission that `identifier` ("store:default", "core:path:default", or a name local
  // to `current`) stands for, sets expanded.
  Status resolve(const PermissionManifest* current, std::string_view identifier,
                 std::vector<ResolvedPermission>& out, int depth = 0) {
    // Stops sets that contain each other, which would otherwise recurse without end. Depths 0 to 8
    // are accepted; the ninth nested level is an error.
    if (depth > 8) return fail(fmt::format("permission set {} nests too deeply", identifier));
    const PermissionManifest* manifest = current;
    std::string_view name = identifier;
    // Splits at the last colon because manifest names may hold one themselves: "core:path:default"
    // gives manifest "core:path" and name "default". A name without a colon stays with `current`,
    // so at the top level, where that is null, it is an unknown permission.
    if (const std::size_t colon = identifier.rfind(':'); colon != std::string_view::npos) {
      manifest = find_manifest(identifier.substr(0, colon));
      name = identifier.substr(colon + 1);
    }
    if (manifest == nullptr) return fail(fmt::format("unknown permission {}", identifier));
    // Sets are searched before permissions, so a set hides a permission of the same name.
    for (const PermissionSet& set : manifest->sets) {
      if (set.identifier != name) continue;
      for (const std::string& member : set.members) {
        // Members are looked up relative to the manifest that owns the set, not the one that
        // referred to it. A permission reached by two routes is appended twice.
        KESTRO_TRY(resolve(manifest, member, out, depth + 1));
      }
      return ok();
    }
    for (const Permission& permission : manifest->permissions) {
      if (permission.identifier == name) {
        out.push_back({manifest, &permission});
        return ok();
      }
    }
    return fail(fmt::format("unknown permission {}", identifier));
  }

 private:
  const PermissionManifest* find_manifest(std::string_view name) const {
    for (const PermissionManifest& m : manifests_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  const std::vector<PermissionManifest>& manifests_;
};

// One matching pattern in either list is enough, and a grant with both lists empty matches no
// call. The origin must agree in any case.
bool grant_matches(const CommandGrant& grant, const CallSite& site) {
  if (grant.origin != site.origin) return false;
  const auto matches = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const GlobPattern& p) { return p.matches(label); });
  };
  return matches(grant.windows, site.window_label) || matches(grant.webviews, site.webview_label);
}

void append_scope(CommandAccess& access, const GrantScope& scope) {
  access.allow.insert(access.allow.end(), scope.allow.begin(), scope.allow.end());
  access.deny.insert(access.deny.end(), scope.deny.begin(), scope.deny.end());
}

}  // namespace

std::string CapabilityTable::command_key(std::string_view group, std::string_view command) {
  return fmt::format("plugin:{}|{}", group, command);
}

std::string not_allowed_by_acl(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

Result<CommandAccess> CapabilityTable::authorize(std::string_view group, std::string_view command,
                                                 const CallSite& site) const {
  const std::string key = command_key(group, command);
  const auto allowed = allowed_.find(key);
  if (allowed == allowed_.end()) return fail(not_allowed_by_acl(key));
  // Denials are tested before any scope is collected, so a matching deny grant refuses the call
  // whatever the allow grants say.
  if (const auto denied = denied_.find(key); denied != denied_.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (grant_matches(grant, site)) return fail(not_allowed_by_acl(key));
    }
  }
  CommandAccess access{key, {}, {}};
  // Kept apart from the scope lists because a grant without a scope still allows the call;
  // `access` being empty does not mean that nothing matched.
  bool any = false;
  for (const CommandGrant& grant : allowed->second) {
    if (!grant_matches(grant, site)) continue;
    any = true;
    if (grant.scope_id) {
      if (const auto scope = scopes_by_id_.find(*grant.scope_id); scope != scopes_by_id_.end()) {
        append_scope(access, scope->second);
      }
    }
  }
  if (!any) return fail(not_allowed_by_acl(key));
  // Global scopes are keyed by group, not by command, so their entries reach every allowed command
  // of that plugin.
  if (const auto global = global_scopes_.find(std::string(group)); global != global_scopes_.end()) {
    append_scope(access, global->second);
  }
  return access;
}

Result<CapabilityTable> build_capability_table(const CapabilityHosts& hosts) {
  CapabilityTable table;
  // Must be filled before the resolver is made: it keeps a reference to this list, and the
  // resolved permissions point into its elements.
  table.manifests_ = shell_permission_manifests();
  KESTRO_ASSIGN_OR_RETURN(GlobPattern main_window, GlobPattern::parse(kMainWindow));

  Resolver resolver(table.manifests_);
  std::uint64_t next_scope_id = 1;
  for (const CapabilityEntry& entry : granted_permissions(hosts)) {
    std::vector<ResolvedPermission> permissions;
    KESTRO_TRY(with_context(resolver.resolve(nullptr, entry.identifier, permissions),
                            [&] { return fmt::format("capability of window {}", kMainWindow); }));
    // Allowed and denied commands of this entry, keyed, in key order (so that scope ids follow
    // the key order).
    std::vector<std::string> allow_keys;
    std::vector<std::string> deny_keys;
    for (const ResolvedPermission& resolved : permissions) {
      const std::string_view group = manifest_group(resolved.manifest->name);
      for (const std::string& command : resolved.permission->allow) {
        allow_keys.push_back(CapabilityTable::command_key(group, command));
      }
      for (const std::string& command : resolved.permission->deny) {
        deny_keys.push_back(CapabilityTable::command_key(group, command));
      }
      // A permission that allows no command has no key to tie its scope to, so the scope is added
      // to the group's global one. Several such permissions accumulate.
      if (resolved.permission->scope && resolved.permission->allow.empty()) {
        GrantScope& global = table.global_scopes_[std::string(group)];
        const GrantScope& scope = *resolved.permission->scope;
        global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
        global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
      }
    }
    std::stable_sort(allow_keys.begin(), allow_keys.end());
    for (const std::string& key : allow_keys) {
      CommandGrant grant;
      // `origin` keeps its default kLocal, so remote content never matches these grants.
      // `webviews` stays empty, so the window label alone decides.
      grant.windows.push_back(main_window);
      if (entry.scope) {
        // Each key gets its own id and its own copy of the entry's scope: if the first scoped
        // entry yields three allow keys, they take ids 1, 2 and 3. Entries without a scope use up
        // no id.
        grant.scope_id = next_scope_id++;
        table.scopes_by_id_.emplace(*grant.scope_id, *entry.scope);
      }
      table.allowed_[key].push_back(std::move(grant));
    }
    // Deny grants carry no scope id, so the order of these keys has no effect on numbering and
    // they are left unsorted.
    for (const std::string& key : deny_keys) {
      CommandGrant grant;
      grant.windows.push_back(main_window);
      table.denied_[key].push_back(std::move(grant));
    }
  }
  return table;
}

}  // namespace kestro::config
