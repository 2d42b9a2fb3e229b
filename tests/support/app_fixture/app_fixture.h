// An application handle over real parts, for the tests of the timers, the session and the
// lifecycle commands: HOME in a temporary folder (so the app-group container lives there), a
// fake service with its OAuth and user routes, a manual clock, file-backed key-value stores,
// an in-memory keychain, the recording File Provider system and process runner, and a
// recording event sink.
//
// The handle is built on first use of `app()` (call it first on the test's own thread: the
// lazy build is not thread-safe), so a test can fill `hooks_` first. The
// fixture's end cancels the application's shutdown token, stops every timer and waits for
// the detached tasks before the clock and the fake service go away (`finish()`).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/event_sink.h"
#include "authorization/stored_auth.h"
#include "core/time/manual_clock.h"
#include "path/app_group.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/process/process_runner.h"
#include "platform/shell/store/key_value_store.h"
#include "state/app_state.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/oauth_routes.h"
#include "support/fake_kestro/routes/user_routes.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "support/printers/api_printers.h"
#include "support/printers/authorization_printers.h"
#include "support/printers/core_printers.h"
#include "support/printers/keychain_printers.h"
#include "support/printers/session_printers.h"

namespace kestro::testing {

inline constexpr std::string_view kAccessToken = "access-a";
inline constexpr std::string_view kRefreshToken = "refresh-a";

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() { set_up(); }
  // With a fake service that serves up to `server_threads` connections at once (a benchmark
  // that keeps many listings in flight, each on a connection of its own).
  explicit AppFixture(std::size_t server_threads) : fake_(server_threads) { set_up(); }

  ~AppFixture() override { finish(); }

 private:
  void set_up() {
    install_oauth_routes(fake_);
    install_user_routes(fake_);
    fake_.account().update([](AccountData& data) {
      data.access_token = std::string(kAccessToken);
      data.refresh_tokens.push_back(std::string(kRefreshToken));
    });
    std::filesystem::create_directories(bundle_ / "Contents/PlugIns/KestroFileProvider.appex");
    std::filesystem::create_directories(bundle_ / "Contents/MacOS");
    system_->set_registered(true);
  }

 protected:
  // Ends the application's tasks and waits for them. A derived fixture whose own members the
  // tasks use calls it from its destructor, before those members go.
  void finish() {
    if (!app_ || finished_) return;
    finished_ = true;
    app_->shutdown_token().cancel();
    state_->stop_all_timers();
    EXPECT_TRUE(app_->tasks().wait_until_idle(std::chrono::seconds(20)))
        << app_->tasks().running() << " background tasks still running: "
        << ::testing::PrintToString(app_->tasks().running_names());
  }

  const app::AppHandle& app() {
    if (!app_) {
      app::AppServices services;
      services.state = state_;
      auto client = api::ApiClient::create(fake_.base_url(), {}, api_limits_);
      EXPECT_TRUE(client) << client.error().message();
      services.api = *client;
      services.clock = &clock_;
      services.stores = stores_;
      services.keychain = keychain_;
      services.domain.system = system_;
      services.domain.runner = runner_;
      services.domain.executable = bundle_ / "Contents/MacOS/kestro-desktop";
      services.domain.system_wait = std::chrono::milliseconds(500);
      services.domain.signal_delay = std::chrono::milliseconds(10);
      services.domain.reimport_delay = std::chrono::milliseconds(10);
      services.package_version = "1.2.3";
      services.events = events_;
      services.hooks = hooks_;
      services.notify = [this](std::string_view title, std::string_view body) -> Status {
        std::lock_guard lock(notifications_mutex_);
        notifications_.push_back(std::string(title) + "|" + std::string(body));
        return ok();
      };
      auto made = app::AppHandle::create(std::move(services));
      EXPECT_TRUE(made) << made.error().message();
      app_.emplace(*made);
    }
    return *app_;
  }

  // A sign-in with the fake account's tokens, expiring `valid_for` after the clock's now.
  authorization::StoredAuth sign_in(std::chrono::seconds valid_for = std::chrono::hours(1)) const {
    return authorization::StoredAuth{std::string(kAccessToken), clock_.utc_now() + valid_for, "u1",
                                     "user@example.com", std::string(kRefreshToken)};
  }

  std::filesystem::path container() const {
    auto path = path::app_group_container_path();
    EXPECT_TRUE(path);
    return path.value_or(home_.path());
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const RecordedRequest& r : fake_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  TempHome home_;
  LogCapture log_;
  FakeKestro fake_;
  time::ManualClock clock_;
  std::filesystem::path bundle_ = home_ / "Kestro.app";
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(nullptr, clock_);
  std::shared_ptr<shell::StoreRegistry> stores_ =
      std::make_shared<shell::StoreRegistry>(home_ / "data");
  std::shared_ptr<keychain::MemoryKeychain> keychain_ =
      std::make_shared<keychain::MemoryKeychain>();
  std::shared_ptr<platform::fileprovider::RecordingFileProviderSystem> system_ =
      std::make_shared<platform::fileprovider::RecordingFileProviderSystem>();
  std::shared_ptr<platform::process::RecordingProcessRunner> runner_ =
      std::make_shared<platform::process::RecordingProcessRunner>();
  std::shared_ptr<app::RecordingEventSink> events_ = std::make_shared<app::RecordingEventSink>();
  app::SessionHooks hooks_;
  // The bounds of every API request; a test may shorten them before the handle is built.
  api::RequestLimits api_limits_;
  // The system notifications shown, as "title|text".
  std::vector<std::string> notifications() const {
    std::lock_guard lock(notifications_mutex_);
    return notifications_;
  }
  mutable std::mutex notifications_mutex_;
  std::vector<std::string> notifications_;
  std::optional<app::AppHandle> app_;
  bool finished_ = false;
};

}  // namespace kestro::testing
