/*
 * Makes errors that are logged as they arise, and checks out a connection in two steps, the
 * extension's state and then its pool, each with its own failure text.
 */
#include "extension/operation_support.h"

#include <fmt/format.h>

#include "extension/log.h"
#include "extension/state.h"

namespace kestro::extension {

ExtensionError logged_error(ExtensionErrorKind kind, std::string message) {
  // Logging comes first, because the next line moves the text away.
  extension_log(message);
  return {kind, std::move(message)};
}

tl::expected<db::PooledConnection, ExtensionError> operation_connection() {
  const ExtensionState* state = ensure_initialized();
  if (state == nullptr)
    return logged_failure(ExtensionErrorKind::ServerUnreachable, "Extension state not initialized");
  auto pooled = state->pool.get();
  if (!pooled)
    return logged_failure(ExtensionErrorKind::ServerUnreachable,
                          fmt::format("DB error: {}", pooled.error().message()));
  return std::move(*pooled);
}

}  // namespace kestro::extension
