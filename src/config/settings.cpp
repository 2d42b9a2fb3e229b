/*
 * Picks the text of a setting from the environment or the build, checks it and collects the
 * results in a Settings. load_settings goes through the settings in a fixed order; all but the API
 * base URL pass through read_setting, which takes the check as a function pointer. A check returns
 * the value to store, which may differ from its input, or an error that read_setting puts into a
 * message with the value's origin.
 */
#include "config/settings.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "config/api_base_url.h"
#include "config/build_settings.h"
#include "config/updater_key.h"
#include "kestro/api/http/url.h"

namespace kestro::config {
namespace {

bool is_label_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

// A DNS name (letters, digits and hyphens in dot-separated labels of 1 to 63 characters, no
// label starting or ending with a hyphen) or a dotted IPv4 address, which has the same form.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot - start);
    // The empty-label test refuses "a..b" and also a leading or trailing dot, so "kestro.io." does
    // not pass.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What may be shown of a refused value: short and printable.
std::string shown(std::string_view value) {
  std::string out;
  // A value of 81 characters shows its first 80 and then "..."; control characters become "?", so
  // a refused value cannot break up the message.
  for (char c : value.substr(0, 80)) {
    out += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
  }
  if (value.size() > 80) out += "...";
  return out;
}

}  // namespace

// Returns the URL exactly as given; only the error text uses the display form.
Result<std::string> check_service_url(std::string value) {
  if (Status allowed = api::http::check_url_policy(value); !allowed) {
    return fail(
        fmt::format("{}: {}", api::http::url_for_display(value), allowed.error().message()));
  }
  return value;
}

Result<std::string> check_domain(std::string value) {
  if (!is_dns_name(value)) return fail(fmt::format("\"{}\" is not a domain name", shown(value)));
  // Names compare without regard to case in DNS, so the stored form is lower case and callers can
  // compare it directly.
  return lower(std::move(value));
}

Result<std::string> check_host_and_port(std::string value) {
  std::string_view host = value;
  // Splits at the last colon. An IPv6 address such as "::1" is cut into host ":" and port "1", and
  // the host check then refuses it.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end test refuses trailing text such as "80a", and the error code covers both missing
    // digits and a number too large for unsigned. Port 0 is refused as well.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535) {
      return fail(fmt::format("\"{}\" has no valid port", shown(value)));
    }
    host = host.substr(0, colon);
  }
  if (!is_dns_name(host)) return fail(fmt::format("\"{}\" is not a host name", shown(value)));
  // Lower-casing the whole value is harmless to the port, which is digits only by now.
  return lower(std::move(value));
}

Result<std::string> check_updater_pubkey(std::string value) {
  // The parsed key is dropped: parsing serves as the check, and the setting keeps its Base64 text.
  if (auto key = parse_updater_pubkey(value); !key) return fail(key.error());
  return value;
}

Result<std::string> check_reporting_key(std::string value) {
  // The length is tested first and the loop can only turn the result to false, so an empty value
  // fails too. Letter case is kept.
  bool hex = value.size() == 32;
  for (char c : value) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  // The key is a credential: a refused value is not shown.
  if (!hex) return fail("the key is not 32 hexadecimal characters");
  return value;
}

Result<std::string> read_setting(std::string_view variable, std::string_view built,
                                 std::string_view what, SettingCheck check) {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string name(variable);
  std::string value;
  std::string source;
  // Since an empty variable counts as unset, the environment can replace a built value but not
  // blank it out.
  if (const char* override_value = std::getenv(name.c_str());
      override_value != nullptr && *override_value != '\0') {
    value = override_value;
    source = fmt::format("the environment variable {}", name);
  } else {
    value = std::string(built);
    source = fmt::format("the build setting {}", name);
  }
  auto checked = check(std::move(value));
  if (!checked) {
    // Only the outermost message of the check's error is carried over; a wrapped source or typed
    // cause is not.
    return fail(fmt::format("Unusable {} from {}: {}", what, source, checked.error().message()));
  }
  return checked;
}

Result<Settings> load_settings() {
  Settings s;
  // This value comes with its own lookup and does not go through read_setting. As each macro
  // returns on failure, the order of these lines decides which of several bad settings is
  // reported.
  KESTRO_ASSIGN_OR_RETURN(s.api_base_url, effective_api_base_url());
  KESTRO_ASSIGN_OR_RETURN(s.web_app_url, read_setting(kWebAppUrlVariable, kWebAppUrl,
                                                      "web application URL", check_service_url));
  KESTRO_ASSIGN_OR_RETURN(s.web_domain,
                          read_setting(kWebDomainVariable, kWebDomain, "web domain", check_domain));
  KESTRO_ASSIGN_OR_RETURN(s.web_dev_domain, read_setting(kWebDevDomainVariable, kWebDevDomain,
                                                         "development domain", check_domain));
  KESTRO_ASSIGN_OR_RETURN(s.update_manifest_host,
                          read_setting(kUpdateManifestHostVariable, kUpdateManifestHost,
                                       "update-manifest host", check_host_and_port));
  KESTRO_ASSIGN_OR_RETURN(s.updater_pubkey,
                          read_setting(kUpdaterPubkeyVariable, kUpdaterPubkey, "updater public key",
                                       check_updater_pubkey));
  KESTRO_ASSIGN_OR_RETURN(
      s.bugsnag_api_key, read_setting(kBugsnagApiKeyVariable, kBugsnagApiKey, "error-reporting key",
                                      check_reporting_key));
  KESTRO_ASSIGN_OR_RETURN(s.bugsnag_notify_url,
                          read_setting(kBugsnagNotifyUrlVariable, kBugsnagNotifyUrl,
                                       "error-reporting endpoint", check_service_url));
  KESTRO_ASSIGN_OR_RETURN(s.product_url, read_setting(kProductUrlVariable, kProductUrl,
                                                      "product web site", check_service_url));
  return s;
}

}  // namespace kestro::config
