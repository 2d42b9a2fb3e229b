// The service endpoints and keys of this build, each with its run-time override: the build
// setting (a CMake cache variable of the same name) unless the environment variable of that
// name is set and not empty, so that a build can be pointed at a staging or test service.
// This is the one place that reads them.
//
// Every value is checked; a malformed one is an error naming the setting, where it came from
// ("the environment variable KESTRO_WEB_DOMAIN" or "the build setting KESTRO_WEB_DOMAIN") and
// what is wrong, and nothing starts with it. The URLs must be https, or plain http to a
// loopback host (a test service); the domains are plain DNS names; the manifest host is a DNS
// name or an IP address with an optional port; the updater key is a minisign public key; the
// error-reporting key is 32 hexadecimal characters.
//
// `load_settings` reads the environment on every call; any thread (as long as nobody changes
// the environment meanwhile).
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::config {

inline constexpr std::string_view kWebAppUrlVariable = "KESTRO_WEB_APP_URL";
inline constexpr std::string_view kWebDomainVariable = "KESTRO_WEB_DOMAIN";
inline constexpr std::string_view kWebDevDomainVariable = "KESTRO_WEB_DEV_DOMAIN";
inline constexpr std::string_view kUpdateManifestHostVariable = "KESTRO_UPDATE_MANIFEST_HOST";
inline constexpr std::string_view kUpdaterPubkeyVariable = "KESTRO_UPDATER_PUBKEY";
inline constexpr std::string_view kBugsnagApiKeyVariable = "KESTRO_BUGSNAG_API_KEY";
inline constexpr std::string_view kBugsnagNotifyUrlVariable = "KESTRO_BUGSNAG_NOTIFY_URL";
inline constexpr std::string_view kProductUrlVariable = "KESTRO_PRODUCT_URL";

struct Settings {
  std::string api_base_url;          // KESTRO_API_BASE_URL, "https://api.kestro.io/"
  std::string web_app_url;           // KESTRO_WEB_APP_URL
  std::string web_domain;            // KESTRO_WEB_DOMAIN, "kestro.io" (lower case)
  std::string web_dev_domain;        // KESTRO_WEB_DEV_DOMAIN (lower case)
  std::string update_manifest_host;  // KESTRO_UPDATE_MANIFEST_HOST, "host" or "host:port"
  std::string updater_pubkey;        // KESTRO_UPDATER_PUBKEY, Base64 of a minisign key file
  std::string bugsnag_api_key;       // KESTRO_BUGSNAG_API_KEY, 32 hexadecimal characters
  std::string bugsnag_notify_url;    // KESTRO_BUGSNAG_NOTIFY_URL, where reports are sent
  std::string product_url;           // KESTRO_PRODUCT_URL, the reports' notifier URL
};

// Every setting, overridden and checked as described above; the first bad one is the error.
Result<Settings> load_settings();

// One setting alone: the override of `variable` when set, else `built`, checked by `check`
// (which returns the value to use, or the reason it is refused). `what` names the setting in
// the error: "Unusable <what> from <source>: <reason>".
using SettingCheck = Result<std::string> (*)(std::string value);
Result<std::string> read_setting(std::string_view variable, std::string_view built,
                                 std::string_view what, SettingCheck check);

// The checks, also usable on their own.
Result<std::string> check_service_url(std::string value);
Result<std::string> check_domain(std::string value);
Result<std::string> check_host_and_port(std::string value);
Result<std::string> check_updater_pubkey(std::string value);
Result<std::string> check_reporting_key(std::string value);

}  // namespace kestro::config
