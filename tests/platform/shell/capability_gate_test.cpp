/*
 * Sends page commands through a mock runtime into an app whose command gate is built from the
 * capability table, and checks which ones reach a plugin. A command is written
 * "plugin:name|command"; a refused one comes back with ok false and the ACL message as a JSON
 * string. The first test uses echo plugins to make the passed scopes visible, the second the real
 * store plugin on a temporary folder.
 */
#include "platform/shell/capability_gate.h"

#include <gtest/gtest.h>

#include "platform/shell/mock/mock_runtime.h"
#include "platform/shell/store_plugin.h"
#include "support/files/temp_dir.h"

namespace kestro::shell {
namespace {

// Takes the place of a real plugin under any name and answers the number of allow entries it was
// handed, so a test can see the scopes that came with the call.
class ScopeEcho final : public Plugin {
 public:
  explicit ScopeEcho(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Result<json::Value> call(App&, std::string_view, const json::Value&,
                           const CommandScopes& scopes) override {
    return json::Value(static_cast<std::uint64_t>(scopes.allow.size()));
  }

 private:
  std::string name_;
};

TEST(CapabilityGate, PluginCallsAreDecidedByTheCapabilityTable) {
  auto table = config::build_capability_table({"kestro.io", "kestro.dev", "updates.kestro.io"});
  ASSERT_TRUE(table) << table.error().chain();
  auto runtime = std::make_shared<MockRuntime>();
  auto app =
      AppBuilder(runtime, PackageInfo{})
          .plugin(std::make_shared<ScopeEcho>("store"))
          .plugin(std::make_shared<ScopeEcho>("opener"))
          .command_gate(capability_gate(std::make_shared<const config::CapabilityTable>(*table)))
          .build({WindowConfig{}});
  ASSERT_TRUE(app);
  // The gate lets this pass although it names no store path, which matters for the last check of
  // the next test.
  const auto allowed = runtime->invoke("plugin:store|get", R"({"key":"theme"})");
  EXPECT_TRUE(allowed.ok) << allowed.json;
  const auto opener = runtime->invoke("plugin:opener|open_url", R"({"url":"https://x"})");
  EXPECT_TRUE(opener.ok);
  EXPECT_EQ(opener.json, "4");  // the opener's global scope reaches the plugin
  // No plugin named "window" is added here, yet the answer is the ACL refusal, so the gate's
  // decision is what the page gets to see.
  const auto refused = runtime->invoke("plugin:window|show");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("Command plugin:window|show not allowed by ACL")");
}

TEST(StorePlugin, ThePageReachesSettingsButNoOtherStore) {
  kestro::testing::TempDir tmp;
  auto table = config::build_capability_table({"kestro.io", "kestro.dev", "updates.kestro.io"});
  ASSERT_TRUE(table);
  auto runtime = std::make_shared<MockRuntime>();
  // The test keeps its own handle on the registry it gives the plugin, so it can set a value
  // natively and let the page find it.
  auto stores = std::make_shared<StoreRegistry>(tmp / "data");
  auto app =
      AppBuilder(runtime, PackageInfo{})
          .plugin(std::make_shared<StorePlugin>(stores))
          .command_gate(capability_gate(std::make_shared<const config::CapabilityTable>(*table)))
          .build({WindowConfig{}});
  ASSERT_TRUE(app);
  (*stores->open("settings.json"))->set("log_level", json::Value("info"));
  EXPECT_TRUE(runtime->invoke("plugin:store|load", R"({"path":"settings.json"})").ok);
  // A key that is not set yet answers null and is no error.
  EXPECT_EQ(runtime->invoke("plugin:store|get", R"({"path":"settings.json","key":"theme"})").json,
            "null");
  EXPECT_TRUE(
      runtime
          ->invoke("plugin:store|set", R"({"path":"settings.json","key":"theme","value":"dark"})")
          .ok);
  EXPECT_TRUE(runtime->invoke("plugin:store|save", R"({"path":"settings.json"})").ok);
  // The natively set level and the page's theme end up in the same file, which shows that both
  // worked on one open store.
  EXPECT_EQ(tmp.read_file("data/settings.json"), R"({"log_level":"info","theme":"dark"})");
  EXPECT_EQ(runtime->invoke("plugin:store|keys", R"({"path":"settings.json"})").json,
            R"(["log_level","theme"])");

  // The same command as above, refused only because of the path it names.
  const auto auth = runtime->invoke("plugin:store|get", R"({"path":"auth.json","key":"auth"})");
  EXPECT_FALSE(auth.ok);
  EXPECT_EQ(auth.json, R"("Command plugin:store|get not allowed by ACL")");
  // The same arguments pass the same gate in the test above, so this refusal comes from the store
  // plugin itself, which wants a path.
  EXPECT_FALSE(runtime->invoke("plugin:store|get", R"({"key":"theme"})").ok);
}

}  // namespace
}  // namespace kestro::shell
