/*
 * Resolves the API base URL through read_setting and applies check_service_url both there and to a
 * URL given by a caller, so both paths accept the same addresses.
 */
#include "config/api_base_url.h"

#include "config/build_settings.h"
#include "config/settings.h"

namespace kestro::config {

std::string_view built_api_base_url() { return kApiBaseUrl; }

Result<std::string> checked_api_base_url(std::string url, std::string_view source) {
  auto checked = check_service_url(std::move(url));
  if (!checked) {
    return fail(
        fmt::format("Unusable API base URL from {}: {}", source, checked.error().message()));
  }
  return checked;
}

Result<std::string> effective_api_base_url() {
  return read_setting(kApiBaseUrlVariable, built_api_base_url(), "API base URL", check_service_url);
}

}  // namespace kestro::config
