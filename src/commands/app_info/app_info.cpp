/*
 * Answers small settings queries and changes the log level. The commands are thin wrappers that
 * turn a failed Result into a command error and a success into a JSON value. Changing the level is
 * the one path here that writes: it checks the name, applies it to the running filter, then saves
 * it through the store registry that the reading command also uses. The settings address is built
 * from an encoded organisation domain and a web domain that falls back to the built-in one.
 */
#include "commands/app_info/app_info.h"

#include <fmt/format.h>

#include <array>

#include "commands/auth/sign_in.h"
#include "config/build_settings.h"
#include "config/settings.h"
#include "core/json/json.h"
#include "logging/log_level.h"

namespace kestro::commands {
namespace {

// The error text in set_log_level_command spells these names out again, so a change here must be
// made there too.
constexpr std::array<std::string_view, 5> kLevelNames{"trace", "debug", "info", "warn", "error"};

// Explicit ASCII ranges keep the answer independent of the C locale, which std::isalnum would
// consult.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Non-empty labels of letters, digits and "-" joined by single dots.
bool is_dns_labels(std::string_view domain) {
  if (domain.empty()) return false;
  // Counts the characters of the current label; a dot that finds it at zero means a leading dot or
  // two in a row, as in "a..b".
  std::size_t label = 0;
  for (const char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_label_char(c)) {
      ++label;
    } else {
      return false;
    }
  }
  // A trailing dot resets the count, so "acme." is refused here.
  return label > 0;
}

// Dots and label characters pass and other bytes become "%XX": "a/b" gives "a%2Fb", so the slash
// cannot end the host early.
std::string host_safe(std::string_view domain) {
  if (is_dns_labels(domain)) return std::string(domain);
  std::string out;
  for (const char c : domain) {
    if (is_label_char(c) || c == '.') {
      out += c;
    } else {
      // The cast keeps bytes above 0x7F from being formatted as negative numbers; a two-byte "é"
      // (C3 A9) becomes "%C3%A9".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string web_domain() {
  // A reading that fails is not reported: the built-in domain is used, so callers get an address
  // in either case.
  Result<std::string> domain = config::read_setting(config::kWebDomainVariable, config::kWebDomain,
                                                    "web domain", config::check_domain);
  return domain ? std::move(*domain) : std::string(config::kWebDomain);
}

}  // namespace

std::string org_settings_url(std::string_view domain) {
  return fmt::format("https://{}.{}/settings/organization", host_safe(domain), web_domain());
}

Result<json::Value> get_log_level_command(const CommandContext& context, const CommandArgs&) {
  Result<std::optional<std::string>> saved =
      logging::load_log_level_preference(context.app.auth_stores().stores);
  if (!saved) return fail(saved.error().message());
  // The default applies only when the load succeeded and found nothing; a failed load has already
  // returned its error.
  return json::Value(saved->value_or(std::string(kDefaultLogLevel)));
}

Result<json::Value> set_log_level_command(const CommandContext& context, const CommandArgs& args) {
  const std::string& level = args.text(0);
  bool known = false;
  for (const std::string_view name : kLevelNames) known = known || name == level;
  if (!known) {
    return fail(fmt::format(
        "Invalid log level: {}. Must be one of: trace, debug, info, warn, error", level));
  }
  if (Status applied = logging::apply_log_level(context.state().log_level_handle(), level);
      !applied) {
    return fail(applied.error().message());
  }
  shell::StoreRegistry& stores = context.app.auth_stores().stores;
  auto store = stores.open(logging::kSettingsStore);
  // A failure from here on reaches the caller as an error although the new level is already
  // applied.
  if (!store) return fail(fmt::format("Failed to open store: {}", store.error().message()));
  (*store)->set(logging::kLogLevelKey, json::to_value(logging::LogLevelPreference{level}));
  if (Status saved = (*store)->save(); !saved) {
    return fail(fmt::format("Failed to save store: {}", saved.error().message()));
  }
  return json::Value(nullptr);
}

Result<json::Value> get_log_directory_command(const CommandContext& context, const CommandArgs&) {
  Result<std::filesystem::path> folder = context.shell.app_log_dir();
  if (!folder) return fail(folder.error().message());
  return json::Value(folder->string());
}

Result<json::Value> get_home_url_command(const CommandContext&, const CommandArgs&) {
  return json::Value(web_app_base_url());
}

Result<json::Value> get_org_settings_url_command(const CommandContext&, const CommandArgs& args) {
  return json::Value(org_settings_url(args.text(0)));
}

Result<json::Value> get_current_version_command(const CommandContext& context, const CommandArgs&) {
  return json::Value(context.app.package_version());
}

}  // namespace kestro::commands
