// Severity levels of log events.
//
// Levels are ordered by severity: Trace < Debug < Info < Warn < Error. A filter that admits a
// level admits every more severe level too. Plain values; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The upper-case name written in log lines: "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view to_string(Level level);

// Reads a level name in any letter case ("info", "INFO", "Warn"); nothing for other text.
std::optional<Level> parse_level(std::string_view name);

}  // namespace kestro::log
