// The application as the frontend meets it: the application handle of `AppFixture` (temporary
// HOME, fake service, manual clock, stores, recording domain system and event sink), managed
// by a shell application on the headless runtime whose invoke handler is the command
// dispatcher. `call` sends a command with its JSON arguments as the page does and waits for
// the answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/dispatch/dispatcher.h"
#include "commands/support/bridge_runtime.h"
#include "platform/shell/app.h"
#include "support/app_fixture/app_fixture.h"

namespace kestro::testing {

class CommandFixture : public AppFixture {
 protected:
  ~CommandFixture() override { finish(); }

  shell::App& shell() {
    if (!shell_) {
      auto built = shell::AppBuilder(runtime_, shell::PackageInfo{"kestro-desktop", "0.3.3",
                                                                  "kestro.desktop"})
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

  std::shared_ptr<BridgeRuntime> runtime_ = std::make_shared<BridgeRuntime>();
  std::optional<shell::App> shell_;
};

}  // namespace kestro::testing
