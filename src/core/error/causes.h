// Typed causes that the building blocks attach to errors, so callers can tell failures apart
// with `Error::find<T>()` instead of reading texts. Component-specific causes (the service's
// error record) live with their component.
#pragma once

#include <string>

namespace kestro {

// An HTTP answer with a non-success status.
struct HttpStatusCause {
  int status = 0;
};

// How a request failed before an HTTP answer arrived.
enum class TransportErrorKind {
  ConnectionRefused,
  DnsFailure,
  Timeout,
  Connect,  // any other failure to establish the connection
  Tls,
  Cancelled,
  Redirect,  // refused or too many redirects
  InvalidRequest,
  Io,  // the connection broke while sending or receiving
  Decode,
  Other,
};

const char* to_string(TransportErrorKind kind);

struct TransportCause {
  TransportErrorKind kind = TransportErrorKind::Other;
  int os_errno = 0;  // the operating system's error number, 0 when unknown
};

// A failed SQLite call: the primary and extended result codes.
struct SqliteCause {
  int code = 0;
  int extended_code = 0;
};

}  // namespace kestro
