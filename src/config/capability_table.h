// Which of the shell's own commands (its core groups and its plugins) the web frontend may
// invoke, from which window and content, and with which argument scopes.
//
// A command is named by its key: "plugin:" + group or plugin + "|" + command
// ("plugin:store|get", "plugin:window|title"). The table is resolved once, when the
// application context is built, from the shell's permission manifests and the permissions
// granted to the window "main" (the core default set and the default sets of the plugins);
// the shell asks `authorize` before it runs any such call. The program's own commands are not
// in the table and are not checked by it.
//
// A refusal is an error with the text the frontend sees: "Command <key> not allowed by ACL".
// An allowed call comes back as a `CommandAccess` with the scope entries of the command and of
// its plugin; the plugin checks its arguments against them (capability_scopes.h).
//
// Immutable after `build_capability_table`; any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/glob_pattern.h"
#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::config {

// Where the calling content comes from.
enum class ContentOrigin {
  kLocal,   // the application's own frontend (the embedded asset table)
  kRemote,  // any other page
};

// A list of JSON objects that the command's plugin interprets ({"url": …}, {"path": …}).
struct GrantScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
  friend bool operator==(const GrantScope&, const GrantScope&) = default;
};

// One granting permission of a command.
struct CommandGrant {
  ContentOrigin origin = ContentOrigin::kLocal;  // the only origin ever granted
  std::vector<GlobPattern> windows;              // matched against the calling window's label
  std::vector<GlobPattern> webviews;             // matched against the calling webview's label
  std::optional<std::uint64_t> scope_id;         // key into `scopes_by_id`
};

// A permission of a manifest: the commands it allows or denies, and its scope, if any.
struct Permission {
  std::string identifier;  // "allow-fetch-cancel"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<GrantScope> scope;
};

struct PermissionSet {
  std::string identifier;  // "default"
  // Permissions of this manifest ("allow-get") or sets of another ("core:path:default").
  std::vector<std::string> members;
};

// The shell's permissions of one group or plugin ("store", "core:window", …).
struct PermissionManifest {
  std::string name;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

// The hosts the HTTP bridge may reach (settings of the build).
struct CapabilityHosts {
  std::string web_domain;
  std::string web_dev_domain;
  std::string update_manifest_host;
};

// Who is calling.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  ContentOrigin origin = ContentOrigin::kLocal;
};

// What an allowed call may use: the allow and deny entries of the command's scopes and of its
// plugin's global scope, merged.
struct CommandAccess {
  std::string key;
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

class CapabilityTable {
 public:
  // "plugin:<group>|<command>".
  static std::string command_key(std::string_view group, std::string_view command);

  // Decides one call (see the file comment).
  Result<CommandAccess> authorize(std::string_view group, std::string_view command,
                                  const CallSite& site) const;

  const std::map<std::string, std::vector<CommandGrant>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<CommandGrant>>& denied() const { return denied_; }
  const std::map<std::uint64_t, GrantScope>& scopes_by_id() const { return scopes_by_id_; }
  const std::map<std::string, GrantScope>& global_scopes() const { return global_scopes_; }
  const std::vector<PermissionManifest>& manifests() const { return manifests_; }

 private:
  friend Result<CapabilityTable> build_capability_table(const CapabilityHosts& hosts);

  std::map<std::string, std::vector<CommandGrant>> allowed_;
  std::map<std::string, std::vector<CommandGrant>> denied_;
  std::map<std::uint64_t, GrantScope> scopes_by_id_;
  std::map<std::string, GrantScope> global_scopes_;
  std::vector<PermissionManifest> manifests_;
};

// The table of this application, with the HTTP allow-list built from `hosts`. Fails when a
// window pattern does not parse or a granted permission names nothing in the manifests.
Result<CapabilityTable> build_capability_table(const CapabilityHosts& hosts);

// The refusal text of a command key.
std::string not_allowed_by_acl(std::string_view key);

}  // namespace kestro::config
