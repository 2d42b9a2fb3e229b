#include "platform/shell/capability_gate.h"

#include <gtest/gtest.h>

#include "platform/shell/mock/mock_runtime.h"

namespace kestro::shell {
namespace {

class ScopeEcho final : public Plugin {
 public:
  explicit ScopeEcho(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Result<json::Value> call(App&, std::string_view, const json::Value&, const CommandScopes& scopes) override {
    return json::Value(static_cast<std::uint64_t>(scopes.allow.size()));
  }

 private:
  std::string name_;
};

TEST(CapabilityGate, PluginCallsAreDecidedByTheCapabilityTable) {
  auto table = config::build_capability_table({"kestro.io", "kestro.dev", "updates.kestro.io"});
  ASSERT_TRUE(table) << table.error().chain();
  auto runtime = std::make_shared<MockRuntime>();
  auto app = AppBuilder(runtime, PackageInfo{})
                 .plugin(std::make_shared<ScopeEcho>("store"))
                 .plugin(std::make_shared<ScopeEcho>("opener"))
                 .command_gate(capability_gate(std::make_shared<const config::CapabilityTable>(*table)))
                 .build({WindowConfig{}});
  ASSERT_TRUE(app);
  const auto allowed = runtime->invoke("plugin:store|get", R"({"key":"theme"})");
  EXPECT_TRUE(allowed.ok) << allowed.json;
  const auto opener = runtime->invoke("plugin:opener|open_url", R"({"url":"https://x"})");
  EXPECT_TRUE(opener.ok);
  EXPECT_EQ(opener.json, "4");  // the opener's global scope reaches the plugin
  const auto refused = runtime->invoke("plugin:window|show");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("Command plugin:window|show not allowed by ACL")");
}

}  // namespace
}  // namespace kestro::shell
