// Error values for exchanges that produced no HTTP answer.
//
// Every such error carries a `kestro::TransportCause` (kind and operating-system errno) and a
// message of the form "error sending request for url (<url>): <what happened>", the URL
// shown without credentials, query or fragment. The wording of <what happened> keeps the
// texts that callers recognise network failures by: a refused connection reads
// "tcp connect error: Connection refused (os error 111)", a failed name lookup
// "dns error: ...", a time limit "operation timed out ...", any other failed connect
// "tcp connect error: <reason> (os error N)". Pure functions, usable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/causes.h"
#include "core/error/error.h"

namespace kestro::api::http {

// An error of this kind for `url`; `detail` says what happened.
Error transport_error(std::string_view url, TransportErrorKind kind, int os_errno,
                      std::string_view detail);

// The error of a failed libcurl transfer: `curl_code` is its CURLcode, `os_errno` its
// CURLINFO_OS_ERRNO, `error_buffer` the text of CURLOPT_ERRORBUFFER (may be empty).
Error curl_transfer_error(std::string_view url, int curl_code, int os_errno,
                          std::string_view error_buffer);

}  // namespace kestro::api::http
