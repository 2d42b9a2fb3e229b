/*
 * Pairs a mutex-guarded static HTTP client with a freshly resolved base URL to build each API
 * client.
 */
#include "extension/api_access.h"

#include <mutex>
#include <optional>

#include "config/api_base_url.h"

namespace kestro::extension {

Result<api::ApiClient> shared_api_client() {
  static std::mutex mutex;
  static std::optional<api::http::Client> client;
  KESTRO_ASSIGN_OR_RETURN(std::string base_url, config::effective_api_base_url());
  std::lock_guard lock(mutex);
  // A failed creation leaves `client` empty, so the next call tries again.
  if (!client) {
    KESTRO_ASSIGN_OR_RETURN(api::http::Client made, api::http::Client::create());
    client.emplace(std::move(made));
  }
  return api::ApiClient(*client, std::move(base_url));
}

}  // namespace kestro::extension
