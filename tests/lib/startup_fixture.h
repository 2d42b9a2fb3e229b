// The application built over the headless runtime against the fake service: a temporary HOME,
// the fake service with its sign-in, list and storage routes, a manual clock, file-backed
// stores, an in-memory keychain, the recording File Provider system and process runner, the
// logger installed into the log folder with standard output recorded, and the embedded
// configuration.
//
// `start()` builds the application (running the setup hook); the fixture's end shuts it down
// (shutdown token, timers, background tasks) before the clock and the service go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authorization/store.h"
#include "config/app_context_thread.h"
#include "config/embedded_frontend.h"
#include "config/scoped_env.h"
#include "core/time/manual_clock.h"
#include "lib/application.h"
#include "lib/tray.h"
#include "logging/logging.h"
#include "path/app_group.h"
#include "platform/fileprovider/folder_icons.h"
#include "platform/fileprovider/recording_system.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/process/process_runner.h"
#include "platform/shell/mock/mock_runtime.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/oauth_routes.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/user_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "vfs/file_provider/registration.h"

namespace kestro::lib::testing {

using namespace kestro::testing;

inline constexpr std::string_view kAccessToken = "access-a";
inline constexpr std::string_view kRefreshToken = "refresh-a";

class RecordingLines final : public log::LineWriter {
 public:
  void write_line(std::string line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class StartupFixture : public ::testing::Test {
 protected:
  StartupFixture() {
    endpoints_.set("KESTRO_WEB_APP_URL", fake_.base_url().c_str());
    endpoints_.set("KESTRO_PRODUCT_URL", fake_.base_url().c_str());
    endpoints_.set("KESTRO_UPDATE_MANIFEST_HOST", "127.0.0.1:9");
    endpoints_.set("KESTRO_BUGSNAG_NOTIFY_URL", "http://127.0.0.1:9/");
    install_oauth_routes(fake_);
    install_user_routes(fake_);
    install_org_routes(fake_);
    install_workspace_routes(fake_);
    install_share_routes(fake_);
    install_storage_routes(fake_);
    fake_.account().update([](AccountData& data) {
      data.access_token = std::string(kAccessToken);
      data.refresh_tokens.push_back(std::string(kRefreshToken));
    });
    std::filesystem::create_directories(bundle_ / "Contents/PlugIns/KestroFileProvider.appex");
    std::filesystem::create_directories(bundle_ / "Contents/MacOS");
    system_->set_registered(true);

    env_->stores = stores_;
    env_->keychain = keychain_;
    env_->api_base_url = fake_.base_url();
    env_->clock = &clock_;
    env_->domain.system = system_;
    env_->domain.runner = runner_;
    env_->domain.executable = bundle_ / "Contents/MacOS/kestro-desktop";
    env_->domain.app_group_container = [] { return path::app_group_container_path(); };
    env_->domain.system_wait = std::chrono::milliseconds(500);
    env_->domain.signal_delay = std::chrono::milliseconds(10);
    env_->domain.reimport_delay = std::chrono::milliseconds(10);
    env_->sync.icon_setter = std::make_shared<platform::fileprovider::RecordingFolderIconSetter>();
    env_->sync.icon_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(1)};
    env_->init_logging =
        [this](const std::filesystem::path& folder) -> Result<logging::LogReloadHandle> {
      logging::LoggingOptions options;
      options.stdout_writer = stdout_;
      options.read_environment = false;
      KESTRO_ASSIGN_OR_RETURN(logger_, logging::install_logging(folder, options));
      return logger_->handle();
    };
    env_->enable_autostart = [this]() -> Status {
      ++autostart_enabled_;
      return ok();
    };
    env_->updates.make_updater = []() -> Result<shell::Updater> {
      return fail("Updater not available");
    };
    env_->second_launches = relay_;
    env_->autostart.emplace(home_ / ".config/autostart", bundle_ / "Contents/MacOS/kestro-desktop");
  }

  ~StartupFixture() override { finish(); }

  void finish() {
    if (!app_ || finished_) return;
    finished_ = true;
    EXPECT_TRUE(shut_down(*app_, std::chrono::seconds(20)));
  }

  // Builds the application; the setup's error fails the test.
  void start() {
    static const config::AppContext context =
        config::app_context_or_exit(config::FrontendAssetTable(config::embedded_frontend_assets()));
    auto built = build_application(runtime_, context, env_);
    ASSERT_TRUE(built) << built.error().chain();
    app_.emplace(*built);
    runtime_->drain();
  }

  // Stores a sign-in of the fake account, expiring `valid_for` after the clock's now.
  void store_sign_in(std::chrono::seconds valid_for) {
    const authorization::StoredAuth auth{std::string(kAccessToken), clock_.utc_now() + valid_for,
                                         "u1", "user@example.com", std::string(kRefreshToken)};
    ASSERT_TRUE(authorization::save_auth_to_file_store({*stores_, *keychain_}, auth));
  }

  std::filesystem::path container() const {
    return path::app_group_container_path().value_or(home_.path());
  }

  // The index of the first captured event with this message, or -1.
  int position_of(std::string_view message) const {
    const auto events = log_.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].message == message) return static_cast<int>(i);
    }
    return -1;
  }

  const app::AppHandle& handle() const { return *app_->state<app::AppHandle>(); }

  TempHome home_;
  LogCapture log_;
  FakeKestro fake_;
  // Every address the application could reach stays on this machine: the fake service, or one
  // that refuses at once.
  config::testing::ScopedEnv endpoints_;
  time::ManualClock clock_;
  std::filesystem::path bundle_ = home_ / "Kestro.app";
  std::shared_ptr<shell::StoreRegistry> stores_ =
      std::make_shared<shell::StoreRegistry>(home_ / "data");
  std::shared_ptr<keychain::MemoryKeychain> keychain_ =
      std::make_shared<keychain::MemoryKeychain>();
  std::shared_ptr<platform::fileprovider::RecordingFileProviderSystem> system_ =
      std::make_shared<platform::fileprovider::RecordingFileProviderSystem>();
  std::shared_ptr<platform::process::RecordingProcessRunner> runner_ =
      std::make_shared<platform::process::RecordingProcessRunner>();
  std::shared_ptr<RecordingLines> stdout_ = std::make_shared<RecordingLines>();
  std::unique_ptr<logging::InstalledLogging> logger_;
  int autostart_enabled_ = 0;
  std::shared_ptr<StartupEnvironment> env_ = std::make_shared<StartupEnvironment>();
  std::shared_ptr<shell::MockRuntime> runtime_ = std::make_shared<shell::MockRuntime>();
  std::shared_ptr<shell::SecondLaunchRelay> relay_ = std::make_shared<shell::SecondLaunchRelay>();
  std::optional<shell::App> app_;
  bool finished_ = false;
};

}  // namespace kestro::lib::testing
