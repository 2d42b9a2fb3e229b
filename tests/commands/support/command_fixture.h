// The application as the frontend meets it: the application handle of `AppFixture` (temporary
// HOME, fake service, manual clock, stores, recording domain system and event sink) with the
// real sync engine in its hooks, managed by a shell application on the headless runtime whose
// invoke handler is the command dispatcher. `call` sends a command with its JSON arguments as
// the page does and waits for the answer.
//
// The fake service serves the organisation, workspace, share, storage and event routes besides
// the sign-in ones, so a session established here syncs a real database at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/dispatch/dispatcher.h"
#include "commands/support/bridge_runtime.h"
#include "platform/shell/app.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/event_routes.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "sync/cycle/hooks.h"

namespace kestro::testing {

class CommandFixture : public AppFixture {
 protected:
  CommandFixture() {
    install_org_routes(fake_);
    install_workspace_routes(fake_);
    install_share_routes(fake_);
    install_storage_routes(fake_);
    install_event_routes(fake_);
    sync::SyncCycleServices services;
    services.icon_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1)};
    sync::install_sync_hooks(hooks_, services);
  }
  ~CommandFixture() override { finish(); }

  shell::App& shell() {
    if (!shell_) {
      auto built = shell::AppBuilder(
                       runtime_, shell::PackageInfo{"kestro-desktop", "0.3.3", "kestro.desktop"})
                       .invoke_handler(commands::dispatch_command)
                       .build({shell::WindowConfig{}});
      EXPECT_TRUE(built) << built.error().message();
      shell_.emplace(*built);
      shell_->manage(std::make_shared<app::AppHandle>(app()));
    }
    return *shell_;
  }

  CallAnswer call(const std::string& command, const std::string& args_json = "") {
    shell();
    return runtime_->call(command, args_json);
  }

  shell::MockRuntime& mock() { return runtime_->mock(); }

  // Waits in real time until the event sink has seen `name` `count` times.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (events_->count(name) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<BridgeRuntime> runtime_ = std::make_shared<BridgeRuntime>();
  std::optional<shell::App> shell_;
};

}  // namespace kestro::testing
