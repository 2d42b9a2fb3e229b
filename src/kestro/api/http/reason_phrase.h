// Reason phrases of HTTP status codes, from a fixed table of the registered codes.
//
// Answers are described by their number and this table's phrase, never by the phrase that
// came over the wire (HTTP/2 has none, and servers write whatever they like). Pure functions,
// usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::api::http {

// The standard phrase of `status` ("Not Found" for 404), or nothing for an unregistered code.
std::optional<std::string_view> reason_phrase(int status);

// The number, a blank and the phrase ("404 Not Found"); "<unknown status code>" stands for
// the phrase of an unregistered code ("599 <unknown status code>").
std::string status_text(int status);

}  // namespace kestro::api::http
