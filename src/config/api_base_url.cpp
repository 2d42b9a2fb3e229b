#include "config/api_base_url.h"

#include <fmt/format.h>

#include <cstdlib>

#include "config/build_settings.h"
#include "kestro/api/http/url.h"

namespace kestro::config {

std::string_view built_api_base_url() { return kApiBaseUrl; }

Result<std::string> checked_api_base_url(std::string url, std::string_view source) {
  if (Status allowed = api::http::check_url_policy(url); !allowed) {
    return fail(fmt::format("Unusable API base URL {} from {}: {}", api::http::url_for_display(url),
                            source, allowed.error().message()));
  }
  return url;
}

Result<std::string> effective_api_base_url() {
  const std::string variable(kApiBaseUrlVariable);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && *value != '\0') {
    return checked_api_base_url(value, fmt::format("the environment variable {}", variable));
  }
  return checked_api_base_url(std::string(built_api_base_url()),
                              fmt::format("the build setting {}", variable));
}

}  // namespace kestro::config
