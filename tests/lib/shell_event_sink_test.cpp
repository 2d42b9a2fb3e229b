// The application layer's events on the desktop shell: C++ listeners and pages receive them, and
// the sink kept in the application's state does not keep the application alive.
#include "lib/shell_event_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/mock/mock_runtime.h"

namespace kestro::lib {
namespace {

struct Shell {
  std::shared_ptr<shell::MockRuntime> runtime = std::make_shared<shell::MockRuntime>();
  std::optional<shell::App> app;

  Shell() {
    auto built = shell::AppBuilder(runtime, shell::PackageInfo{"Kestro", "0.3.3", "kestro.desktop"})
                     .build({shell::WindowConfig{}});
    EXPECT_TRUE(built) << built.error().chain();
    if (built) app = *built;
  }
};

TEST(ShellEventSink, TheProgramsEventsReachListenersAndPages) {
  Shell shell;
  std::vector<std::string> seen;
  shell.app->listen("auth-error", [&](const std::string& payload) { seen.push_back(payload); });
  std::unique_ptr<app::EventSink> sink = std::make_unique<ShellEventSink>(*shell.app);
  ASSERT_TRUE(sink->emit("sync-complete", std::nullopt));
  ASSERT_TRUE(sink->emit("auth-error", json::Value("State nonce mismatch")));
  EXPECT_EQ(seen, std::vector<std::string>{R"("State nonce mismatch")"});
  const auto events = shell.runtime->page_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "sync-complete");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_EQ(events[1].payload_json, R"("State nonce mismatch")");
  shell.runtime->fail_next("emit", "page gone");
  EXPECT_FALSE(sink->emit("sync-complete", std::nullopt));

  // Kept in the application's own state, the sink does not keep the application alive.
  std::weak_ptr<shell::MockRuntime> runtime = shell.runtime;
  shell.app->manage<app::EventSink>(std::shared_ptr<app::EventSink>(std::move(sink)));
  std::shared_ptr<app::EventSink> kept = shell.app->state<app::EventSink>();
  shell.app.reset();
  shell.runtime.reset();
  EXPECT_TRUE(runtime.expired());
  const auto ended = kept->emit("sync-complete", std::nullopt);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "The application has ended");
}

}  // namespace
}  // namespace kestro::lib
