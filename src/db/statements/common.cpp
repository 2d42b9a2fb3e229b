/*
 * Wraps text for a LIKE search; a `%` or `_` inside `text` still acts as a wildcard.
 */
#include "db/statements/common.h"

namespace kestro::db {

std::string contains_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '%';
  out += text;
  out += '%';
  return out;
}

}  // namespace kestro::db
