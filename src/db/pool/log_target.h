// The log target of the database layer's own events.
#pragma once

#include <string_view>

namespace kestro::db {

inline constexpr std::string_view kDbLogTarget = "kestro_desktop_lib::db";

}  // namespace kestro::db
