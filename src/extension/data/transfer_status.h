// Closing the `transfer_history` row of a content download: its final status ("completed" or
// "failed"), the failure's text or NULL, and updated_at now ("%Y-%m-%dT%H:%M:%S%.6fZ").
//
// One statement on the caller's connection, outside any transaction of its own; an id that
// matches no row changes nothing and succeeds. Failure: SQLite's error; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"

namespace kestro::extension {

Status update_transfer_history_status(db::Connection& connection, std::int32_t id,
                                      std::string_view status,
                                      const std::optional<std::string>& error_message,
                                      const time::Clock& clock = time::system_clock());

}  // namespace kestro::extension
