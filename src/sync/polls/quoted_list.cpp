/*
 * Renders strings as one bracketed, comma-separated list, quoting each through
 * `json::debug_quoted`; an empty span gives `[]`.
 */
#include "sync/polls/quoted_list.h"

#include "core/json/errors.h"

namespace kestro::sync {

std::string quoted_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quoted(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace kestro::sync
