/*
 * Parses the text with repeated keys keeping their last value, then serializes the tree through
 * write_sorted.
 */
#include "core/json/rewrite.h"

#include "core/json/parse.h"
#include "core/json/writer.h"

namespace kestro::json {

Result<std::string> rewrite_sorted(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(Value v, parse(text, ParseOptions{DuplicateKeys::LastWins}));
  return write_sorted(v);
}

}  // namespace kestro::json
