// The answer the HTTP client hands back: status, headers, body and the final URL.
//
// Plain data owned by the caller. Any status counts as an answer (a 500 is not an error
// here); only transport failures are errors of `Client::send`.
#pragma once

#include <string>
#include <string_view>

#include "kestro/api/http/headers.h"
#include "kestro/api/http/reason_phrase.h"

namespace kestro::api::http {

struct Response {
  int status = 0;
  Headers headers;   // the final answer's fields, repeated names kept
  std::string body;  // decoded (gzip, brotli, zstd); empty when a body sink took it
  std::string url;   // the URL that answered, after any redirects

  // The phrase of the fixed table, or "<unknown status code>".
  std::string_view reason() const {
    auto phrase = reason_phrase(status);
    return phrase ? *phrase : std::string_view("<unknown status code>");
  }
  // "404 Not Found".
  std::string status_text() const { return http::status_text(status); }
  bool is_success() const { return status >= 200 && status <= 299; }
};

}  // namespace kestro::api::http
