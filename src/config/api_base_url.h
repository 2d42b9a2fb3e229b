// The API base URL the application talks to: the build setting KESTRO_API_BASE_URL, or the
// environment variable of the same name when it is set and not empty (to point a build at a
// staging or test service).
//
// The URL must be https, or plain http to a loopback host (the tests' fake service); anything
// else is refused with an error naming where the URL came from and why, so that a mistyped
// override never sends the sign-in somewhere else in the clear. Reads the environment on every
// call; any thread (as long as nobody changes the environment meanwhile).
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::config {

inline constexpr std::string_view kApiBaseUrlVariable = "KESTRO_API_BASE_URL";

// The compiled-in value.
std::string_view built_api_base_url();

// The override when set, else the compiled-in value; checked as described above.
Result<std::string> effective_api_base_url();

// The check alone, for a URL from `source` (used in the error text).
Result<std::string> checked_api_base_url(std::string url, std::string_view source);

}  // namespace kestro::config
