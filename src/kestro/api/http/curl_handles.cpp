/*
 * Runs libcurl's global set-up once; simultaneous callers wait for it, and later ones get the
 * remembered result, failure included.
 */
#include "kestro/api/http/curl_handles.h"

#include <mutex>

namespace kestro::api::http::detail {

bool ensure_curl_initialized() {
  static std::once_flag once;
  static bool initialized = false;
  std::call_once(once, [] { initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialized;
}

}  // namespace kestro::api::http::detail
