// The file log's level at run time, and the level the user saved.
//
// `apply_log_level` accepts "trace", "debug", "info", "warn" and "error" in any letter case,
// makes the file filter "kestro_desktop=<level>" and logs INFO "Log level changed" (field
// `new_level`, the name as the caller wrote it). Errors: "Invalid log level: <name>", and
// "Failed to reload log filter" (with the cause) when the handle's logger is not installed;
// nothing changes then. The standard-output layer is not filtered and keeps every event.
//
// The saved level is the record {"level": name} (also read from its one-element array form)
// under the key "log_level" of the store "settings.json". `load_log_level_preference` answers
// its name, nothing when no level is saved, or "Failed to open store" / "Failed to parse log
// level" with the cause. The name is not checked here; `apply_log_level` checks it.
//
// Log target "kestro_desktop_lib::logging". Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/json/record.h"
#include "logging/logging.h"
#include "platform/shell/store/key_value_store.h"

namespace kestro::logging {

inline constexpr std::string_view kLoggingTarget = "kestro_desktop_lib::logging";
inline constexpr std::string_view kSettingsStore = "settings.json";
inline constexpr std::string_view kLogLevelKey = "log_level";

struct LogLevelPreference {
  std::string level;

  static constexpr auto json_description() {
    return json::record<LogLevelPreference>("LogLevelPreference",
                                            json::field("level", &LogLevelPreference::level));
  }
};

Status apply_log_level(const LogReloadHandle& handle, std::string_view name);

Result<std::optional<std::string>> load_log_level_preference(shell::StoreRegistry& stores);

// Stores {"level": name} under "log_level" and saves the store.
Status save_log_level_preference(shell::StoreRegistry& stores, std::string_view name);

}  // namespace kestro::logging
