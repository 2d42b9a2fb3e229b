// An answer's body as text, decoded in the character set its content type names.
//
// UTF-8 when the content type names none (or one this client does not know); ISO-8859-1,
// its aliases and US-ASCII are converted to UTF-8. Bytes that do not decode become U+FFFD.
// Pure function; any thread; never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::api {

// How much of an answer's text a log line shows: answers can be tens of MB, and a log line
// holding one whole would take as much again, for every answer.
inline constexpr std::size_t kLoggedBodyChars = 2000;

// The first `count` characters of UTF-8 text (a character is never split).
std::string_view first_chars(std::string_view text, std::size_t count);

// The "charset" parameter of a content type, lower-cased, without quotes; nothing when absent.
std::optional<std::string> content_type_charset(std::string_view content_type);

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);
// The same, taking the body: valid UTF-8 comes back as the same string, without a copy.
std::string decode_owned_body_text(std::string&& body,
                                   std::optional<std::string_view> content_type);

}  // namespace kestro::api
