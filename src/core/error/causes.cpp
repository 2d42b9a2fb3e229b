/*
 * Gives a fixed, static text for a transport error kind, so the caller has nothing to free.
 */
#include "core/error/causes.h"

namespace kestro {

const char* to_string(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::ConnectionRefused:
      return "connection refused";
    case TransportErrorKind::DnsFailure:
      return "dns error";
    case TransportErrorKind::Timeout:
      return "timed out";
    case TransportErrorKind::Connect:
      return "connect error";
    case TransportErrorKind::Tls:
      return "tls error";
    case TransportErrorKind::Cancelled:
      return "cancelled";
    case TransportErrorKind::Redirect:
      return "redirect error";
    case TransportErrorKind::InvalidRequest:
      return "invalid request";
    case TransportErrorKind::Io:
      return "io error";
    case TransportErrorKind::Decode:
      return "decode error";
    case TransportErrorKind::Other:
      return "other";
  }
  // Reached when the value is none of the listed enumerators, for example after a cast from an
  // integer; the result is therefore never null.
  return "other";
}

}  // namespace kestro
