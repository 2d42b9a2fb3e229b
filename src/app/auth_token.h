// The access token of the current sign-in, for the calls of the upload pipeline and the
// mutation processor.
//
// `require_auth_token` answers a copy of the token, or "No auth token available" while nobody
// is signed in. It never makes a request. Threads: any.
#pragma once

#include <string>

#include "app/app_handle.h"
#include "core/error/error.h"

namespace kestro::app {

Result<std::string> require_auth_token(const AppHandle& app);

}  // namespace kestro::app
