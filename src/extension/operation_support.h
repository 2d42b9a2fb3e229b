// What the extension's item operations (create, modify, delete, rename and move) share: their
// failures are logged through the extension's log channel as they are made, and they work on
// a connection checked out of the extension's pool.
//
// Any thread; the connection belongs to the caller until it goes back to the pool.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "db/pool/db_pool.h"
#include "extension/errors.h"

namespace kestro::extension {

// Logs `message` and answers it as an error of `kind`.
ExtensionError logged_error(ExtensionErrorKind kind, std::string message);

inline tl::unexpected<ExtensionError> logged_failure(ExtensionErrorKind kind, std::string message) {
  return tl::unexpected(logged_error(kind, std::move(message)));
}

// A connection of the extension's pool; `ServerUnreachable` (logged) with "Extension state not
// initialized" before the state is set up, or "DB error: " and the pool's error.
tl::expected<db::PooledConnection, ExtensionError> operation_connection();

}  // namespace kestro::extension
