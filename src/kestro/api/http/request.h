// A request for the HTTP client: method, URL, headers, body and time limits.
//
// Plain data, built by the caller and handed to `Client::send`, which does not keep it. The
// body is one of: none, a URL-encoded form (ordered pairs), multipart parts (in order; each
// from memory or from a file), or raw bytes with their content type. Nothing is checked when a
// request is built; a bad URL, a forbidden header value or an unreadable file part is
// reported by `send` as an error of kind `InvalidRequest`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestro/api/http/form_encoding.h"
#include "kestro/api/http/headers.h"

namespace kestro::api::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };

// "GET", "HEAD", "POST", "PUT", "PATCH" or "DELETE".
std::string_view method_name(Method method);

// Sent as application/x-www-form-urlencoded (see form_encoding.h), pairs in the given order.
// The content type is set unless the request's headers already name one.
struct FormBody {
  FormFields fields;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  // The part's bytes, or a file whose contents are streamed when the request is sent.
  std::variant<std::string, std::filesystem::path> contents;
  std::optional<std::string> file_name;     // the filename parameter, when given
  std::optional<std::string> content_type;  // the part's content type, when given

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart data(std::string name, std::string bytes, std::string file_name,
                            std::string content_type);
  static MultipartPart file(std::string name, std::filesystem::path path, std::string file_name,
                            std::string content_type);
};

// Sent as multipart/form-data with a generated boundary, parts in the given order.
struct MultipartBody {
  std::vector<MultipartPart> parts;
};

// Bytes sent as they are, with this content type.
struct RawBody {
  std::string content_type;
  std::string data;
};

using Body = std::variant<std::monostate, FormBody, MultipartBody, RawBody>;

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute http(s) URL; plain http only to loopback hosts
  Headers headers;
  Body body;
  // Limit of the whole exchange, redirects included; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Abort when no byte has moved in either direction for this long; off by default.
  std::optional<std::chrono::seconds> stall_timeout;
  // The most bytes of the answer's body (after decoding), kept in `Response::body` or handed
  // to a body sink: an answer known to be longer, by its Content-Length or by the bytes
  // received, ends the exchange with an error before more is read. None by default.
  std::optional<std::uint64_t> max_body_bytes;
  // The connection's own time limit in place of the client's (`ClientOptions::connect_timeout`).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Whether 301, 302, 303, 307 and 308 answers are followed (up to the client's maximum).
  bool follow_redirects = true;
  // Keep the connection with the sending thread instead of in the client's shared cache, for a
  // request that one thread repeats all day (a long poll): with hundreds of such threads every
  // request searched the shared cache's hundreds of connections, and most connections were
  // closed after each answer because the cache keeps 32.
  bool connection_of_thread = false;

  Request() = default;
  Request(Method m, std::string u) : method(m), url(std::move(u)) {}
};

}  // namespace kestro::api::http
