// The capability table: which shell commands the frontend may invoke, from which window and
// content, and the argument scopes of the HTTP bridge, the opener and the store.
#include "config/capability_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/capability_scopes.h"
#include "core/json/writer.h"

namespace kestro::config {
namespace {

const CapabilityHosts kHosts{"kestro.io", "kestro.dev", "updates.kestro.io"};

const CapabilityTable& table() {
  static const CapabilityTable t = [] {
    auto built = build_capability_table(kHosts);
    EXPECT_TRUE(built) << built.error().message();
    return std::move(*built);
  }();
  return t;
}

const CallSite kMain{"main", "main", ContentOrigin::kLocal};

std::string json_text(const std::vector<json::Value>& entries) {
  json::Writer w;
  w.begin_array();
  for (const json::Value& e : entries) w.value(e);
  w.end_array();
  return w.take();
}

TEST(CapabilityTableTest, CallsAreAllowedOrRefusedByGroupWindowAndOrigin) {
  struct Case {
    const char* group;
    const char* command;
    CallSite site;
    bool allowed;
  };
  const Case cases[] = {
      {"store", "get", kMain, true},
      {"window", "title", kMain, true},
      {"window", "internal_toggle_maximize", kMain, true},
      {"app", "version", kMain, true},
      {"http", "fetch", kMain, true},
      {"opener", "open_url", kMain, true},
      {"updater", "download_and_install", kMain, true},
      {"autostart", "is_enabled", kMain, true},
      // Not in the table: window control, local paths, the host name, unknown groups.
      {"window", "show", kMain, false},
      {"window", "set_title", kMain, false},
      {"window", "close", kMain, false},
      {"opener", "open_path", kMain, false},
      {"os", "hostname", kMain, false},
      {"fs", "read_file", kMain, false},
      {"shell", "execute", kMain, false},
      {"store", "GET", kMain, false},
      // The right command from another window, or from a remote page.
      {"store", "get", {"settings", "settings", ContentOrigin::kLocal}, false},
      {"store", "get", {"", "", ContentOrigin::kLocal}, false},
      {"store", "get", {"main", "main", ContentOrigin::kRemote}, false},
      {"http", "fetch", {"main", "main", ContentOrigin::kRemote}, false},
  };
  for (const Case& c : cases) {
    auto access = table().authorize(c.group, c.command, c.site);
    const std::string key = CapabilityTable::command_key(c.group, c.command);
    if (c.allowed) {
      ASSERT_TRUE(access) << key << ": " << access.error().message();
      EXPECT_EQ(access->key, key);
    } else {
      ASSERT_FALSE(access) << key << " from " << c.site.window_label;
      EXPECT_EQ(access.error().message(), "Command " + key + " not allowed by ACL");
    }
  }
}

TEST(CapabilityTableTest, TheGrantedCommandsAreExactlyTheDefaultSets) {
  const auto& allowed = table().allowed();
  EXPECT_EQ(allowed.size(), 144u);
  EXPECT_TRUE(table().denied().empty());
  std::map<std::string, int> per_group;
  for (const auto& [key, grants] : allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    per_group[key.substr(7, key.find('|') - 7)]++;
    for (const CommandGrant& grant : grants) {
      EXPECT_EQ(grant.origin, ContentOrigin::kLocal) << key;
      ASSERT_EQ(grant.windows.size(), 1u) << key;
      EXPECT_EQ(grant.windows[0].text(), "main") << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
    EXPECT_EQ(grants.size(), key.starts_with("plugin:autostart|") ? 2u : 1u) << key;
  }
  const std::map<std::string, int> expected = {
      {"app", 7},       {"event", 4},  {"image", 5},   {"menu", 22},         {"path", 8},
      {"resources", 1}, {"tray", 11},  {"webview", 4}, {"window", 26},       {"autostart", 3},
      {"deep-link", 1}, {"dialog", 5}, {"http", 4},    {"notification", 16}, {"opener", 2},
      {"os", 7},        {"store", 14}, {"updater", 4}};
  EXPECT_EQ(per_group, expected);
}

TEST(CapabilityTableTest, TheHttpCommandsCarryOneScopeEachAndTheOpenerAGlobalOne) {
  const std::string http_allow = R"([{"url":"https://*.kestro.dev"},{"url":"https://kestro.dev"},)"
                                 R"({"url":"https://*.kestro.io"},{"url":"https://kestro.io"},)"
                                 R"({"url":"https://updates.kestro.io"}])";
  const char* http_commands[] = {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"};
  std::uint64_t id = 1;
  for (const char* command : http_commands) {
    const auto& grants = table().allowed().at(CapabilityTable::command_key("http", command));
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].scope_id, id) << command;
    const GrantScope& scope = table().scopes_by_id().at(id);
    EXPECT_EQ(json_text(scope.allow), http_allow);
    EXPECT_TRUE(scope.deny.empty());
    ++id;
  }
  EXPECT_EQ(table().scopes_by_id().size(), 4u);
  EXPECT_EQ(json_text(table().global_scopes().at("opener").allow),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(json_text(table().global_scopes().at("store").allow), R"([{"path":"settings.json"}])");
}

TEST(CapabilityTableTest, TheHttpBridgeReachesOnlyTheServiceAndUpdateHostsOverHttps) {
  auto access = table().authorize("http", "fetch", kMain);
  ASSERT_TRUE(access);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://kestro.io/", true},
      {"https://kestro.io", true},
      {"https://api.kestro.io/v1.0/user/details", true},
      {"https://a.b.kestro.io/x?y=1", true},
      {"https://KESTRO.io/", true},
      {"https://kestro.dev/", true},
      {"https://staging.kestro.dev/path", true},
      {"https://updates.kestro.io/desktop/linux-x86_64.json", true},
      {"http://kestro.io/", false},  // plain HTTP
      {"http://api.kestro.io/", false},
      {"https://kestro.io:8443/", false},  // another port
      {"https://evilkestro.io/", false},   // not a subdomain
      {"https://kestro.io.evil.example/", false},
      {"https://example.com/", false},
      {"https://kestro.io@evil.example/", false},
      {"wss://api.kestro.io/", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    Status checked = check_http_url(*access, c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(CapabilityTableTest, TheOpenerOpensMailTelephoneAndWebAddressesOnly) {
  auto access = table().authorize("opener", "open_url", kMain);
  ASSERT_TRUE(access);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:support@kestro.io", true},
      {"tel:+4930123456", true},
      {"https://app.kestro.io/workspace/1", true},
      {"http://example.com/", true},
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"kestro://callback?code=1", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
  };
  for (const Case& c : cases) {
    Status checked = check_opener_url(*access, c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(CapabilityTableTest, TheStoreReachesOnlyTheSettingsFile) {
  for (const char* command : {"load", "get_store"}) {
    auto access = table().authorize("store", command, kMain);
    ASSERT_TRUE(access) << command;
    EXPECT_TRUE(check_store_path(*access, "settings.json")) << command;
    for (const char* other : {"auth.json", "../settings.json", "/tmp/settings.json",
                              "settings.json.bak", "Settings.json", ""}) {
      Status checked = check_store_path(*access, other);
      ASSERT_FALSE(checked) << other;
      EXPECT_EQ(checked.error().message(),
                std::string("Command plugin:store|") + command + " not allowed by ACL");
    }
  }
}

TEST(CapabilityTableTest, ManifestsHoldAnAllowAndADenyPermissionPerCommand) {
  std::set<std::string> names;
  for (const PermissionManifest& m : table().manifests()) {
    names.insert(m.name);
    if (m.name == "http") {
      std::set<std::string> ids;
      for (const Permission& p : m.permissions) ids.insert(p.identifier);
      for (const char* id : {"allow-fetch", "deny-fetch", "allow-fetch-cancel", "deny-fetch-cancel",
                             "allow-fetch-read-body", "allow-fetch-send"}) {
        EXPECT_TRUE(ids.contains(id)) << id;
      }
    }
    if (m.name == "core") {
      EXPECT_TRUE(m.permissions.empty());
      ASSERT_EQ(m.sets.size(), 1u);
      EXPECT_EQ(m.sets[0].members.size(), 9u);
    }
  }
  EXPECT_EQ(names.size(), 19u);
}

}  // namespace
}  // namespace kestro::config
