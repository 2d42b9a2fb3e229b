// Finding \u escapes of lone surrogates in JSON text and writing them as \uFFFD.
//
// A high surrogate escape (\uD800-\uDBFF) counts as paired when a low one (\uDC00-\uDFFF)
// follows it at once; every other surrogate escape is lone. The replacement has the escape's
// own length, so offsets into the text (the positions of syntax errors) stay what they were.
// Backslashes are followed escape by escape (an escaped backslash before a "u" is no escape).
// Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::json {

// The text with each lone surrogate escape replaced, or nothing when it holds none.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

}  // namespace kestro::json
