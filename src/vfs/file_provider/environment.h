// What the domain operations need from the rest of the application, passed in one value.
//
// `system` and `runner` are the platform backends (the Linux ones or the recording ones of
// tests); `executable` is the running executable's path (nothing when unknown); the
// app-group container is asked for on every use, as it may come and go. The time limits are the
// operations' own and are fields only so that tests need not wait them out.
//
// A copy shares the backends, so a detached thread can keep what it uses alive. Read-only
// once built; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/manager.h"
#include "platform/process/process_runner.h"

namespace kestro::vfs::file_provider {

struct DomainEnvironment {
  std::shared_ptr<platform::fileprovider::FileProviderSystem> system;
  std::shared_ptr<platform::process::ProcessRunner> runner;
  std::optional<std::filesystem::path> executable;
  std::function<std::optional<std::filesystem::path>()> app_group_container;

  std::chrono::milliseconds system_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds signal_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds reimport_delay{std::chrono::seconds(3)};

  std::optional<std::filesystem::path> container() const {
    return app_group_container ? app_group_container() : std::nullopt;
  }
};

}  // namespace kestro::vfs::file_provider
