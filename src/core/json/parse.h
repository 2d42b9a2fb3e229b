// Parsing JSON text into a `Value`.
//
// Exactly one JSON value (RFC 8259), with whitespace allowed around it; anything else after it
// is "trailing characters". A UTF-8 byte order mark before the value is skipped. Strings must be
// valid UTF-8; their escapes are resolved. Nesting deeper than `max_depth` arrays and objects is
// refused, so hostile input cannot exhaust the stack of the readers.
//
// Syntax errors read "<fault> at line L column C" (line 1-based, column the 1-based byte of the
// fault within its line, 0 for an empty text), with these faults:
//   EOF while parsing a value / a string / an object / a list
//   expected value            expected `:`          expected `,` or `}`     expected `,` or `]`
//   key must be a string      trailing comma        trailing characters
//   invalid escape            invalid number        number out of range
//   invalid unicode code point                      lone leading surrogate in hex escape
//   control character (\u0000-\u001F) found while parsing a string
//   recursion limit exceeded
// They never quote the input, so no part of a secret in a malformed text reaches a log.
// With `LoneSurrogates::Replace`, a \u escape of a surrogate that is not one half of a pair
// reads as U+FFFD instead (the service's texts are read as undecodable bytes are: replaced).
// The error carries a `JsonErrorCause` of kind Syntax with the line and column.
//
// Pure function, any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::json {

enum class DuplicateKeys {
  // Every member is kept in order, repeated keys included, so record readers can refuse a
  // field given twice. The default.
  Keep,
  // A repeated key replaces the earlier member's value in its place (a generic JSON value that
  // is a map).
  LastWins,
};

enum class LoneSurrogates {
  Refuse,   // "lone leading surrogate in hex escape" / "invalid unicode code point"; the default
  Replace,  // the escape reads as U+FFFD
};

struct ParseOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::Keep;
  std::size_t max_depth = 128;
  LoneSurrogates lone_surrogates = LoneSurrogates::Refuse;
};

Result<Value> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace kestro::json
