// Carries second launches from the single-instance listener to the application.
//
// The program acquires the single instance first thing in `main`, before the application
// exists; the relay is the listener's handler from then on. Launches that arrive before the
// application is attached wait in the relay and are delivered, in order, when it is attached
// (by `SingleInstancePlugin::init`, while the application is built); later ones go at once.
// Delivery is `App::deliver_second_launch`: the second-instance handler runs on the main thread.
// The relay (held by the listener's handler) holds the application until the listener ends.
//
// Threads: any thread.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/single_instance.h"

namespace kestro::shell {

class SecondLaunchRelay {
 public:
  // The handler to pass to `SingleInstance::acquire`; it keeps the relay alive.
  static SingleInstance::Handler handler_for(std::shared_ptr<SecondLaunchRelay> relay) {
    return [relay = std::move(relay)](SecondLaunch launch) { relay->deliver(std::move(launch)); };
  }

  void deliver(SecondLaunch launch) {
    std::lock_guard lock(mutex_);
    if (app_) {
      app_->deliver_second_launch(std::move(launch.argv), std::move(launch.cwd));
    } else {
      waiting_.push_back(std::move(launch));
    }
  }

  void attach(const App& app) {
    std::lock_guard lock(mutex_);
    app_ = app;
    for (SecondLaunch& launch : waiting_)
      app_->deliver_second_launch(std::move(launch.argv), std::move(launch.cwd));
    waiting_.clear();
  }

 private:
  std::mutex mutex_;
  std::optional<App> app_;
  std::vector<SecondLaunch> waiting_;
};

// The single-instance plugin: attaches the relay when the application is built. It has no
// commands for the page.
class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(std::shared_ptr<SecondLaunchRelay> relay)
      : relay_(std::move(relay)) {}
  std::string name() const override { return "single-instance"; }
  Status init(App& app) override {
    // The relay keeps the application from now on; letting go of it here keeps the
    // application from owning itself through its plugin.
    if (relay_) relay_->attach(app);
    relay_.reset();
    return {};
  }
  Result<json::Value> call(App&, std::string_view command, const json::Value&,
                           const CommandScopes&) override {
    return fail("Command plugin:single-instance|" + std::string(command) + " not found");
  }

 private:
  std::shared_ptr<SecondLaunchRelay> relay_;
};

}  // namespace kestro::shell
