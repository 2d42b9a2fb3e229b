// Transport error texts: the callers that tell network failures apart search the rendered
// error for fixed texts, so each fault must render with the right ones (and others must not).
#include "kestro/api/http/transport_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error/causes.h"
#include "support/printers/core_printers.h"

namespace kestro::api::http {
namespace {

// The texts the upload and mutation processors treat as "the network is down".
const char* const kNetworkTexts[] = {
    "connection refused",     "Connection refused", "dns error",    "timed out",    "connect error",
    "network is unreachable", "No route to host",   "os error 101", "os error 111", "os error 113",
};

// The search is by substring and case-sensitive, which is why the list holds both "connection
// refused" and "Connection refused". A rendered "Network is unreachable" does not match the
// lower-case entry; it counts as a network failure through "connect error" and "os error 101".
bool looks_like_network_failure(const std::string& text) {
  for (const char* needle : kNetworkTexts) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// One failed transfer: the first three fields are passed to curl_transfer_error, the last three
// say what has to come out. The CURLE_GOT_NOTHING row has an empty buffer and still expects a
// readable text, so the detail cannot come from the buffer alone.
struct CurlCase {
  CURLcode code;
  int os_errno;
  std::string buffer;
  TransportErrorKind kind;
  std::vector<std::string> must_contain;
  // The expected answer of looks_like_network_failure. "connection error" does not contain
  // "connect error", so the Io rows stay false although their texts look alike.
  bool network;
};

TEST(TransportError, CurlFailuresRenderTheTextsCallersLookFor) {
  // The expected texts hold Linux errno numbers: 101 for ENETUNREACH, 104 for ECONNRESET, 111 for
  // ECONNREFUSED, 113 for EHOSTUNREACH. The same curl code appears with three errno values because
  // only ECONNREFUSED turns the kind into ConnectionRefused; the other two stay Connect.
  const CurlCase cases[] = {
      {CURLE_COULDNT_CONNECT,
       ECONNREFUSED,
       "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       TransportErrorKind::ConnectionRefused,
       {"tcp connect error: Connection refused (os error 111)"},
       true},
      {CURLE_COULDNT_CONNECT,
       ENETUNREACH,
       "Failed to connect",
       TransportErrorKind::Connect,
       {"connect error", "Network is unreachable", "os error 101"},
       true},
      {CURLE_COULDNT_CONNECT,
       EHOSTUNREACH,
       "Failed to connect",
       TransportErrorKind::Connect,
       {"connect error", "No route to host (os error 113)"},
       true},
      {CURLE_COULDNT_RESOLVE_HOST,
       0,
       "Could not resolve host: nonexistent.invalid",
       TransportErrorKind::DnsFailure,
       {"dns error: Could not resolve host: nonexistent.invalid"},
       true},
      {CURLE_OPERATION_TIMEDOUT,
       0,
       "Operation timed out after 500 milliseconds",
       TransportErrorKind::Timeout,
       {"operation timed out"},
       true},
      {CURLE_OPERATION_TIMEDOUT,
       ETIMEDOUT,
       "Failed to connect to 10.0.0.1 port 443 after 30001 ms",
       TransportErrorKind::Timeout,
       {"timed out"},
       true},
      {CURLE_PEER_FAILED_VERIFICATION,
       0,
       "SSL certificate problem: self-signed certificate",
       TransportErrorKind::Tls,
       {"tls error: SSL certificate problem"},
       false},
      {CURLE_GOT_NOTHING,
       0,
       "",
       TransportErrorKind::Io,
       {"connection error: Server returned nothing"},
       false},
      {CURLE_RECV_ERROR,
       ECONNRESET,
       "Recv failure: Connection reset by peer",
       TransportErrorKind::Io,
       {"Recv failure", "(os error 104)"},
       false},
      {CURLE_BAD_CONTENT_ENCODING,
       0,
       "Error while processing content unencoding",
       TransportErrorKind::Decode,
       {"error decoding response body"},
       false},
  };
  for (const auto& c : cases) {
    Error error =
        curl_transfer_error("https://h.example/p?token=abc", c.code, c.os_errno, c.buffer);
    const std::string text = fmt::format("{:#}", error);
    SCOPED_TRACE(text);
    const auto* cause = error.find<TransportCause>();
    // The pointer is read on the next lines, so a missing cause has to end the test here; the rows
    // after it are then not run.
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind, c.kind);
    EXPECT_EQ(cause->os_errno, c.os_errno);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check. The expected URL ends at /p, without the ?token=abc that was passed in.
    EXPECT_EQ(text.rfind("error sending request for url (https://h.example/p): ", 0), 0u);
    for (const auto& needle : c.must_contain) EXPECT_NE(text.find(needle), std::string::npos);
    EXPECT_EQ(looks_like_network_failure(text), c.network);
    EXPECT_EQ(text.find("token"), std::string::npos) << "the query may hold secrets";
  }
}

TEST(TransportError, CancellationIsItsOwnKindAndNoNetworkFailure) {
  // With errno 0 and an empty detail, the kind alone has to supply the words "request cancelled".
  Error error = transport_error("http://127.0.0.1:1/x", TransportErrorKind::Cancelled, 0, "");
  EXPECT_EQ(error.message(),
            "error sending request for url (http://127.0.0.1:1/x): request cancelled");
  EXPECT_FALSE(looks_like_network_failure(error.chain()));
  EXPECT_EQ(error.find<TransportCause>()->kind, TransportErrorKind::Cancelled);
}

}  // namespace
}  // namespace kestro::api::http
