/*
 * Turns a failed transfer into an Error that carries both readable text and a machine-readable
 * cause. curl_transfer_error derives the kind from the CURLcode and errno, picks the detail text
 * and hands over to transport_error, which callers that already know the kind can enter directly.
 * There the message is worded by kind, the URL is cut down for display, and kind and errno are
 * attached as a TransportCause. No state is kept between calls.
 */
#include "kestro/api/http/transport_error.h"

#include <curl/curl.h>

#include <cerrno>
#include <system_error>

#include "kestro/api/http/url.h"

namespace kestro::api::http {

namespace {

TransportErrorKind kind_of(CURLcode code, int os_errno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::DnsFailure;
    case CURLE_COULDNT_CONNECT:
      // libcurl has one code for failed connects, so the errno tells a refusal apart: on Linux 111
      // gives ConnectionRefused, while 101 (network unreachable) or 0 gives Connect.
      return os_errno == ECONNREFUSED ? TransportErrorKind::ConnectionRefused
                                      : TransportErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return TransportErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportErrorKind::Cancelled;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportErrorKind::Redirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    // libcurl reports this when the callback that supplies the request body fails, so it counts as
    // a problem of the request and not of the connection.
    case CURLE_READ_ERROR:
      return TransportErrorKind::InvalidRequest;
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportErrorKind::Decode;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_WRITE_ERROR:
      return TransportErrorKind::Io;
    default:
      return TransportErrorKind::Other;
  }
}

std::string os_error_text(int os_errno) {
  return fmt::format("{} (os error {})", std::system_category().message(os_errno), os_errno);
}

// " (os error N)" so that the number is visible, or "" when there is none.
std::string errno_suffix(int os_errno) {
  return os_errno != 0 ? fmt::format(" (os error {})", os_errno) : std::string();
}

// An empty detail leaves with_detail empty too, so no stray "()" is appended. The refused and
// cancelled texts leave the detail out altogether.
std::string describe(TransportErrorKind kind, int os_errno, std::string_view detail) {
  std::string with_detail = detail.empty() ? std::string() : fmt::format(" ({})", detail);
  switch (kind) {
    case TransportErrorKind::ConnectionRefused:
      // kind_of yields this kind only together with ECONNREFUSED, so the fallback serves direct
      // callers of transport_error that pass 0. The TransportCause still holds 0 in that case.
      return "tcp connect error: " + os_error_text(os_errno != 0 ? os_errno : ECONNREFUSED);
    case TransportErrorKind::Connect:
      if (os_errno != 0) return "tcp connect error: " + os_error_text(os_errno) + with_detail;
      return fmt::format("tcp connect error: {}", detail);
    case TransportErrorKind::DnsFailure:
      return fmt::format("dns error: {}", detail);
    case TransportErrorKind::Timeout:
      return "operation timed out" + with_detail;
    case TransportErrorKind::Tls:
      return fmt::format("tls error: {}", detail);
    case TransportErrorKind::Cancelled:
      return "request cancelled";
    case TransportErrorKind::Redirect:
      return fmt::format("redirect error: {}", detail);
    case TransportErrorKind::InvalidRequest:
      return fmt::format("invalid request: {}", detail);
    case TransportErrorKind::Io:
      return fmt::format("connection error: {}{}", detail, errno_suffix(os_errno));
    case TransportErrorKind::Decode:
      return fmt::format("error decoding response body: {}", detail);
    case TransportErrorKind::Other:
      break;
  }
  // Other ends up here. The switch has no default, so a compiler can warn when a new kind is left
  // without a text.
  return fmt::format("transport error: {}{}", detail, errno_suffix(os_errno));
}

}  // namespace

Error transport_error(std::string_view url, TransportErrorKind kind, int os_errno,
                      std::string_view detail) {
  return Error::with_cause(fmt::format("error sending request for url ({}): {}",
                                       url_for_display(url), describe(kind, os_errno, detail)),
                           TransportCause{kind, os_errno});
}

Error curl_transfer_error(std::string_view url, int curl_code, int os_errno,
                          std::string_view error_buffer) {
  auto code = static_cast<CURLcode>(curl_code);
  // The buffer usually names the host or reason at hand; curl_easy_strerror gives just the general
  // meaning of the code. Its string is static, so the view stays valid.
  std::string_view detail = error_buffer.empty() ? curl_easy_strerror(code) : error_buffer;
  return transport_error(url, kind_of(code, os_errno), os_errno, detail);
}

}  // namespace kestro::api::http
