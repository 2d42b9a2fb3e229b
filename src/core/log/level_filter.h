// Level filters built from "target=level" directives.
//
// Text form: directives separated by ",", each "target=level" or a bare "level" (which applies
// to every target). Levels are "trace", "debug", "info", "warn", "error" or "off", in any
// letter case; spaces around the parts are ignored. A directive that cannot be read (no
// level, an unknown level, an empty or malformed target, more than one "=") is dropped
// silently, as are empty ones.
//
// Matching: a directive matches an event when its target is a prefix of the event's target,
// compared as plain text: "kestro_desktop" matches "kestro_desktop", "kestro_desktop_lib" and
// "kestro_desktop_lib::sync". Of the matching directives the most specific (the longest
// target) decides; of equally long ones the last written. The event passes when its level is
// at least the deciding directive's level. No matching directive: the event does not pass.
//
// A `LevelFilter` is an immutable value; usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/level.h"

namespace kestro::log {

struct Directive {
  std::string target;          // empty: every target
  std::optional<Level> level;  // the least severe level admitted; nothing for "off"
};

class LevelFilter {
 public:
  // Admits nothing.
  LevelFilter() = default;
  explicit LevelFilter(std::vector<Directive> directives);

  // Reads the comma-separated text form; unreadable directives are dropped.
  static LevelFilter parse(std::string_view text);

  // One directive read from its text form, or nothing when it cannot be read.
  static std::optional<Directive> parse_directive(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

  // The least severe level any directive admits, or nothing when no event can pass.
  std::optional<Level> max_level() const;

  const std::vector<Directive>& directives() const { return directives_; }

  // The text form, for example "kestro_desktop=info,hyper=off".
  std::string to_string() const;

 private:
  std::vector<Directive> directives_;
};

}  // namespace kestro::log
