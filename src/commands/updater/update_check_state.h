// The outcome of the last update check that ended, automatic or asked for, as the frontend
// shows it: the update it offered (none when the version is the latest), or why it failed.
// A failure stays the outcome until a later check succeeds.
//
// `UpdateCheckRecord` keeps that outcome for the process; any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "commands/updater/update_info.h"
#include "core/json/json.h"

namespace kestro::commands {

struct UpdateCheckState {
  std::optional<UpdateInfo> update;
  // The check's error text when it failed.
  std::optional<std::string> error;

  friend bool operator==(const UpdateCheckState&, const UpdateCheckState&) = default;

  static constexpr auto json_description() {
    return json::record<UpdateCheckState>("UpdateCheckState",
                                          json::field("update", &UpdateCheckState::update),
                                          json::field("error", &UpdateCheckState::error));
  }
};

class UpdateCheckRecord {
 public:
  void succeeded(std::optional<UpdateInfo> update) {
    std::lock_guard lock(mutex_);
    last_ = UpdateCheckState{std::move(update), std::nullopt};
  }
  void failed(std::string error) {
    std::lock_guard lock(mutex_);
    last_ = UpdateCheckState{std::nullopt, std::move(error)};
  }
  // None until a check has ended.
  std::optional<UpdateCheckState> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateCheckState> last_;
};

}  // namespace kestro::commands
