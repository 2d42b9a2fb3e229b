// The extension's way to the service: one process-wide HTTP client (created on first use, its
// connection cache shared by every fetch) on the API base URL of the build, or of
// KESTRO_API_BASE_URL when that is set (read at every call, so a test can point a process at
// its own service). Any thread.
#pragma once

#include "core/error/error.h"
#include "kestro/api/api_client.h"

namespace kestro::extension {

// Fails when the base URL is unusable or the HTTP client cannot be set up.
Result<api::ApiClient> shared_api_client();

}  // namespace kestro::extension
