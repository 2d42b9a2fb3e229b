/*
 * Switches the file log's level while the program runs, and reads and writes the level name kept
 * in the settings store. Applying does not save and saving does not apply, so a caller that wants
 * both makes both calls.
 */
#include "logging/log_level.h"

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/log/log.h"

namespace kestro::logging {

Status apply_log_level(const LogReloadHandle& handle, std::string_view name) {
  const std::optional<log::Level> level = log::parse_level(name);
  if (!level) return fail(fmt::format("Invalid log level: {}", name));
  std::string lower(name);
  // Lowers ASCII letters only, independent of the locale: "Warn" becomes "warn" and the directive
  // "kestro_desktop=warn".
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  log::LevelFilter next = build_level_filter(fmt::format("{}={}", kOwnDirectiveTarget, lower));
  // Must come before the reload: it also refuses a null handle, which is dereferenced below.
  if (!is_installed(handle)) {
    return fail(
        Error("the logger of this handle is not installed").context("Failed to reload log filter"));
  }
  handle->reload(std::move(next));
  // Logged after the swap, so the new filter already judges it: after a change to "error" this
  // INFO line reaches standard output but not the file.
  KESTRO_LOG_INFO(kLoggingTarget, "Log level changed", log::field("new_level", name));
  return ok();
}

Result<std::optional<std::string>> load_log_level_preference(shell::StoreRegistry& stores) {
  auto store = stores.open(kSettingsStore);
  if (!store) return fail(std::move(store).error().context("Failed to open store"));
  const std::optional<json::Value> value = (*store)->get(kLogLevelKey);
  if (!value) return std::optional<std::string>();
  auto preference = json::read<LogLevelPreference>(*value);
  if (!preference) return fail(std::move(preference).error().context("Failed to parse log level"));
  return std::optional<std::string>(std::move(preference->level));
}

Status save_log_level_preference(shell::StoreRegistry& stores, std::string_view name) {
  auto store = stores.open(kSettingsStore);
  if (!store) return fail(std::move(store).error().context("Failed to open store"));
  (*store)->set(kLogLevelKey, json::to_value(LogLevelPreference{std::string(name)}));
  return (*store)->save();
}

}  // namespace kestro::logging
