#include "kestro/api/http/transfer.h"

#include <atomic>
#include <fstream>
#include <variant>

#include "kestro/api/http/transport_error.h"
#include "kestro/api/http/url_handle.h"

namespace kestro::api::http::detail {

// What the libcurl callbacks write into while a transfer runs.
struct TransferState {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  bool follow_redirects = true;
  std::vector<std::pair<std::string, std::string>> fields;  // of the latest answer
  std::string body;
  bool body_decided = false;
  bool discard_body = false;
  std::optional<Error> sink_error;
  std::optional<std::uint64_t> max_body_bytes;  // kept in `body` or handed to the sink
  std::uint64_t received = 0;                   // body bytes taken so far
  bool too_large = false;
  // Times libcurl was about to send the request. libcurl sends a request again, on a fresh
  // connection, when a reused one died before any answer; that second sending is refused.
  int sendings = 0;
  bool second_sending_refused = false;
};

// Everything the easy handle points into; must outlive the transfer.
struct TransferResources {
  std::string body_text;
  SlistPtr header_list;
  MimePtr mime;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

namespace {

// The longest one wait for socket activity lasts. libcurl shortens it to its own timers (time
// limits, stall checks), and cancellation wakes it directly, so it only bounds idle loops: at
// 10 s the threads of 500 held long polls woke 3,000 times a minute for nothing.
constexpr int kPollIntervalMs = 60'000;

// Idle connections the process keeps for reuse (all hosts together).
constexpr long kMaxCachedConnections = 32;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void on_header_line(TransferState& state, std::string_view line) {
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer (100 Continue) came first; keep only the last.
    state.fields.clear();
    return;
  }
  std::string_view content = trim(line);
  if (content.empty()) return;
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous field.
    if (!state.fields.empty()) {
      state.fields.back().second += ' ';
      state.fields.back().second += content;
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  state.fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim(line.substr(colon + 1))));
}

bool has_location(const TransferState& state) {
  for (const auto& [name, value] : state.fields) {
    if (header_name_equals(name, "location")) return true;
  }
  return false;
}

// Whether the answer's Content-Length (of the bytes as sent) already exceeds what may be
// kept. Only for a body sent as it is: an encoded body's length says nothing exact about its
// decoded size, which is counted as it comes instead.
bool announced_too_large(const TransferState& state) {
  for (const auto& [name, value] : state.fields) {
    if (header_name_equals(name, "content-encoding") && !value.empty() && value != "identity") {
      return false;
    }
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(state.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return false;
  }
  return length >= 0 && static_cast<std::uint64_t>(length) > *state.max_body_bytes;
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t length = size * count;
  try {
    on_header_line(*state, std::string_view(data, length));
  } catch (...) {
    return 0;  // out of memory: ends the transfer with a write error
  }
  return length;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t length = size * count;
  if (!state->body_decided) {
    state->body_decided = true;
    long code = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
    state->discard_body = state->follow_redirects && is_followed_redirect(static_cast<int>(code)) &&
                          has_location(*state);
    if (!state->discard_body && state->max_body_bytes && announced_too_large(*state)) {
      state->too_large = true;
      return 0;
    }
  }
  if (state->discard_body) return length;
  if (state->max_body_bytes && state->received + length > *state->max_body_bytes) {
    state->too_large = true;
    return 0;
  }
  state->received += length;
  try {
    if (state->sink != nullptr) {
      Status delivered = (*state->sink)(std::string_view(data, length));
      if (!delivered) {
        state->sink_error = delivered.error();
        return 0;
      }
    } else {
      state->body.append(data, length);
    }
  } catch (const std::exception& e) {
    // Out of memory, or a sink that threw: nothing may unwind through libcurl.
    state->sink_error = Error(fmt::format("cannot take the response body: {}", e.what()));
    return 0;
  } catch (...) {
    state->sink_error = Error("cannot take the response body");
    return 0;
  }
  return length;
}

// Called by libcurl right before it sends the request on a connection (new or reused).
int prereq_callback(void* user, char*, char*, int, int) {
  auto* state = static_cast<TransferState*>(user);
  if (++state->sendings == 1) return CURL_PREREQFUNC_OK;
  // The request may have reached the service already (a folder created, a move made): sending
  // it again could do it twice. The connection died without an answer; that is the result.
  state->second_sending_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Fields must not be able to smuggle a second header or end the header block.
Status check_header(const HeaderField& field) {
  if (field.name.empty()) return fail("header with an empty name");
  for (char c : field.name) {
    if (!is_token_char(c))
      return fail(fmt::format("header name \"{}\" is not a token", field.name));
  }
  for (char c : field.value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      // The value may be a credential: name the header only.
      return fail(fmt::format("value of header \"{}\" contains a forbidden character", field.name));
    }
  }
  return ok();
}

// Builds the header list. Content type handling: `content_type` (when set) replaces any
// content type among `headers`; `suppress_content_type` stops libcurl adding its default
// form content type to a body that has none; multipart bodies keep libcurl's (it carries the
// boundary).
Result<SlistPtr> build_header_list(const Headers& headers,
                                   const std::optional<std::string>& content_type,
                                   bool suppress_content_type, bool drop_content_type) {
  SlistPtr list;
  auto append = [&list](const std::string& line) -> Status {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory building the header list");
    (void)list.release();  // `grown` is the same list, extended (or a new one when empty)
    list.reset(grown);
    return ok();
  };
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& field : headers.fields()) {
    KESTRO_TRY(check_header(field));
    if (header_name_equals(field.name, "content-type")) {
      if (content_type || drop_content_type) continue;
      has_content_type = true;
    }
    if (header_name_equals(field.name, "expect")) has_expect = true;
    // libcurl sends "Name;" as a field with an empty value ("Name:" would remove it).
    KESTRO_TRY(append(field.value.empty() ? field.name + ";" : field.name + ": " + field.value));
  }
  if (content_type) {
    KESTRO_TRY(check_header(HeaderField{"Content-Type", *content_type, false}));
    KESTRO_TRY(append("Content-Type: " + *content_type));
  } else if (suppress_content_type && !has_content_type && !drop_content_type) {
    KESTRO_TRY(append("Content-Type:"));
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (!has_expect) KESTRO_TRY(append("Expect:"));
  return list;
}

Result<MimePtr> build_mime(CURL* easy, const MultipartBody& body) {
  MimePtr mime(curl_mime_init(easy));
  if (!mime) return fail("out of memory building the multipart body");
  for (const auto& part : body.parts) {
    // libcurl escapes quotes and line breaks in names and file names, but writes the content
    // type as it is; and a NUL would cut any of them short.
    auto has_nul = [](const std::optional<std::string>& text) {
      return text && text->find('\0') != std::string::npos;
    };
    if (part.name.find('\0') != std::string::npos || has_nul(part.file_name)) {
      return fail(fmt::format("multipart part \"{}\" has a NUL in its name or file name",
                              part.name.c_str()));
    }
    if (part.content_type) {
      KESTRO_TRY(check_header(HeaderField{"Content-Type", *part.content_type, false}));
    }
    curl_mimepart* p = curl_mime_addpart(mime.get());
    if (p == nullptr) return fail("out of memory building the multipart body");
    if (curl_mime_name(p, part.name.c_str()) != CURLE_OK) {
      return fail(fmt::format("cannot name multipart part \"{}\"", part.name));
    }
    if (const auto* data = std::get_if<std::string>(&part.contents)) {
      if (curl_mime_data(p, data->data(), data->size()) != CURLE_OK) {
        return fail(fmt::format("cannot set the data of multipart part \"{}\"", part.name));
      }
    } else {
      const auto& path = std::get<std::filesystem::path>(part.contents);
      // Check now so that a missing file is a clear error instead of a broken upload.
      std::ifstream probe(path, std::ios::binary);
      std::error_code ec;
      if (!probe || !std::filesystem::is_regular_file(path, ec)) {
        return fail(
            fmt::format("cannot read file {} for multipart part \"{}\"", path.string(), part.name));
      }
      if (curl_mime_filedata(p, path.c_str()) != CURLE_OK) {
        return fail(
            fmt::format("cannot read file {} for multipart part \"{}\"", path.string(), part.name));
      }
    }
    // A file part gets no file name of its own unless one was given.
    if (curl_mime_filename(p, part.file_name ? part.file_name->c_str() : nullptr) != CURLE_OK ||
        (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK)) {
      return fail(fmt::format("cannot describe multipart part \"{}\"", part.name));
    }
  }
  return mime;
}

// libcurl's setters fail only on bad arguments or out of memory; collect the first failure.
class Setter {
 public:
  explicit Setter(CURL* easy) : easy_(easy) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

Status configure(CURL* easy, Method method, const CURLU* url, const Headers& headers,
                 const Body& body, const ExchangeOptions& options, TransferState& state,
                 TransferResources& res) {
  Setter set(easy);
  set(CURLOPT_CURLU, const_cast<CURLU*>(url));  // read only by libcurl
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the client, with its rules
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_bundle != nullptr) set(CURLOPT_CAINFO, options.ca_bundle->c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes: gzip, br, zstd, deflate
  set(CURLOPT_SHARE, options.share);
  set(CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  if (options.timeout_ms) set(CURLOPT_TIMEOUT_MS, *options.timeout_ms);
  if (options.stall_seconds) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, *options.stall_seconds);
  }
  // A proxy cannot reach our loopback interface; never send local traffic through one.
  if (options.loopback) set(CURLOPT_PROXY, "");
  if (options.user_agent != nullptr && !headers.contains("user-agent")) {
    set(CURLOPT_USERAGENT, options.user_agent->c_str());
  }
  set(CURLOPT_ERRORBUFFER, res.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, &state);
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  set(CURLOPT_WRITEDATA, &state);
  set(CURLOPT_PREREQFUNCTION, &prereq_callback);
  set(CURLOPT_PREREQDATA, &state);

  std::optional<std::string> content_type;
  bool suppress_content_type = false;
  bool drop_content_type = false;
  bool has_body = !std::holds_alternative<std::monostate>(body);
  if (method == Method::Head && has_body) return fail("a HEAD request cannot carry a body");

  if (const auto* form = std::get_if<FormBody>(&body)) {
    res.body_text = encode_form(form->fields);
    if (!headers.contains("content-type")) content_type = "application/x-www-form-urlencoded";
  } else if (const auto* raw = std::get_if<RawBody>(&body)) {
    res.body_text = raw->data;
    if (!raw->content_type.empty()) {
      content_type = raw->content_type;
    } else {
      suppress_content_type = true;
    }
  } else if (const auto* multipart = std::get_if<MultipartBody>(&body)) {
    KESTRO_ASSIGN_OR_RETURN(res.mime, build_mime(easy, *multipart));
    drop_content_type = true;
  } else {
    suppress_content_type = true;
  }

  bool uses_fields = has_body && !std::holds_alternative<MultipartBody>(body);
  if (!has_body && (method == Method::Post || method == Method::Put || method == Method::Patch)) {
    uses_fields = true;  // an empty body with "Content-Length: 0"
  }
  if (uses_fields) {
    set(CURLOPT_POSTFIELDS, res.body_text.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(res.body_text.size()));
  } else if (res.mime) {
    set(CURLOPT_MIMEPOST, res.mime.get());
  }
  switch (method) {
    case Method::Get:
      if (has_body) {
        set(CURLOPT_CUSTOMREQUEST, "GET");
      } else {
        set(CURLOPT_HTTPGET, 1L);
      }
      break;
    case Method::Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      break;
    case Method::Put:
    case Method::Patch:
    case Method::Delete:
      set(CURLOPT_CUSTOMREQUEST, std::string(method_name(method)).c_str());
      break;
  }

  KESTRO_ASSIGN_OR_RETURN(
      res.header_list,
      build_header_list(headers, content_type, suppress_content_type, drop_content_type));
  set(CURLOPT_HTTPHEADER, res.header_list.get());
  if (set.code() != CURLE_OK) {
    return fail(fmt::format("cannot configure the transfer: {}", curl_easy_strerror(set.code())));
  }
  return ok();
}

// The easy and multi handle of one thread, kept between its requests: making both for every
// request showed in the profile of a large mirror. A request made while the thread's handles
// are in use (from a body sink) gets handles of its own. Requests that keep their connection
// with the thread (no shared cache) have a pair apart: libcurl leaked a connection that a multi
// handle had cached for itself once that handle had also served the shared cache.
struct ThreadHandles {
  EasyPtr easy;
  MultiPtr multi;
  bool in_use = false;
};
thread_local ThreadHandles t_shared_connection_handles;
thread_local ThreadHandles t_own_connection_handles;

class HandleLease {
 public:
  explicit HandleLease(bool shared_connection)
      : kept_(shared_connection ? t_shared_connection_handles : t_own_connection_handles) {
    if (!kept_.in_use) {
      if (kept_.easy) {
        curl_easy_reset(kept_.easy.get());  // every option of the last request is gone
      } else {
        kept_.easy.reset(curl_easy_init());
      }
      if (!kept_.multi) kept_.multi.reset(curl_multi_init());
      if (kept_.easy && kept_.multi) {
        kept_.in_use = true;
        borrowed_ = true;
        easy_ = kept_.easy.get();
        multi_ = kept_.multi.get();
        return;
      }
    }
    own_easy_.reset(curl_easy_init());
    own_multi_.reset(curl_multi_init());
    easy_ = own_easy_.get();
    multi_ = own_multi_.get();
  }
  ~HandleLease() {
    if (!borrowed_) return;
    // A kept handle must not stay attached to a client's connection cache, which may go
    // before the thread does.
    curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr);
    kept_.in_use = false;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  EasyPtr own_easy_;
  MultiPtr own_multi_;
  ThreadHandles& kept_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool borrowed_ = false;
};

}  // namespace

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Exchange::Parts {
  std::string url_string;
  TransferState state;
  TransferResources res;
};

Exchange::Exchange() : parts_(std::make_unique<Parts>()) {}
Exchange::~Exchange() = default;

Result<std::unique_ptr<Exchange>> Exchange::prepare(CURL* easy, Method method, const CURLU* url,
                                                    const Headers& headers, const Body& body,
                                                    const ExchangeOptions& options,
                                                    const BodySink* sink) {
  std::unique_ptr<Exchange> exchange(new Exchange());
  Parts& parts = *exchange->parts_;
  parts.url_string = url_text(url);
  parts.state.easy = easy;
  parts.state.sink = sink;
  parts.state.follow_redirects = options.follow_redirects;
  parts.state.max_body_bytes = options.max_body_bytes;
  if (auto configured =
          configure(easy, method, url, headers, body, options, parts.state, parts.res);
      !configured) {
    return fail(transport_error(parts.url_string, TransportErrorKind::InvalidRequest, 0,
                                configured.error().message()));
  }
  return exchange;
}

const std::string& Exchange::url() const { return parts_->url_string; }

Result<ExchangeAnswer> Exchange::finish(CURLcode result) {
  TransferState& state = parts_->state;
  const std::string& url_string = parts_->url_string;
  // libcurl records an errno only where a socket call failed, and never clears it: handles are
  // kept between requests, so the value is read only for the failures that set it.
  long os_errno = 0;
  if (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT ||
      result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR) {
    curl_easy_getinfo(state.easy, CURLINFO_OS_ERRNO, &os_errno);
  }
  long status = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
  if (state.too_large) {
    return fail(transport_error(
        url_string, TransportErrorKind::Other, 0,
        fmt::format("the answer is larger than the {} bytes allowed", *state.max_body_bytes)));
  }
  if (state.sink_error) {
    return fail(state.sink_error->context(
        fmt::format("error reading response body for url ({})", url_for_display(url_string))));
  }
  if (state.second_sending_refused) {
    return fail(transport_error(url_string, TransportErrorKind::Io, 0,
                                "the connection closed before an answer arrived"));
  }
  if (result != CURLE_OK) {
    return fail(curl_transfer_error(url_string, result, static_cast<int>(os_errno),
                                    parts_->res.error_buffer));
  }
  ExchangeAnswer answer;
  answer.status = static_cast<int>(status);
  for (auto& [name, value] : state.fields) answer.headers.add(std::move(name), std::move(value));
  answer.body = std::move(state.body);
  return answer;
}

void limit_kept_connections(CURLM* multi, long connections) {
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
  // A connection must never carry streams of two requests at once (client.h), so HTTP/2
  // connections are reused only when idle.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

Result<ExchangeAnswer> run_exchange(Method method, const CURLU* url, const Headers& headers,
                                    const Body& body, const ExchangeOptions& options,
                                    const runtime::CancellationToken& cancel,
                                    const BodySink* sink) {
  if (cancel.is_cancelled()) {
    return fail(transport_error(url_text(url), TransportErrorKind::Cancelled, 0, ""));
  }
  HandleLease handles(options.share != nullptr);
  if (!handles.easy() || !handles.multi()) {
    return fail(transport_error(url_text(url), TransportErrorKind::Other, 0, "out of memory"));
  }
  CURL* const easy = handles.easy();
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<Exchange> exchange,
                          Exchange::prepare(easy, method, url, headers, body, options, sink));
  const std::string& url_string = exchange->url();
  // libcurl bounds the shared connection cache by the limit of the multi handle that returns a
  // connection to it; the default for a single transfer (4) would close most idle connections.
  limit_kept_connections(handles.multi(), kMaxCachedConnections);
  if (curl_multi_add_handle(handles.multi(), easy) != CURLM_OK) {
    return fail(
        transport_error(url_string, TransportErrorKind::Other, 0, "cannot start the transfer"));
  }

  std::atomic<bool> cancelled{false};
  CURLM* multi_raw = handles.multi();
  runtime::CancelRegistration registration = cancel.on_cancel([&cancelled, multi_raw] {
    cancelled.store(true);
    curl_multi_wakeup(multi_raw);
  });

  CURLMcode multi_code = CURLM_OK;
  int running = 1;
  while (!cancelled.load()) {
    multi_code = curl_multi_perform(multi_raw, &running);
    if (multi_code != CURLM_OK || running == 0) break;
    multi_code = curl_multi_poll(multi_raw, nullptr, 0, kPollIntervalMs, nullptr);
    if (multi_code != CURLM_OK) break;
  }
  // From here on nothing may wake the multi handle: it is about to go away.
  registration.reset();

  CURLcode result = CURLE_OK;
  bool done = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_raw, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
      done = true;
    }
  }
  curl_multi_remove_handle(multi_raw, easy);

  if (!done) {
    if (cancelled.load()) {
      return fail(transport_error(url_string, TransportErrorKind::Cancelled, 0, ""));
    }
    return fail(
        transport_error(url_string, TransportErrorKind::Other, 0,
                        fmt::format("transfer loop failed: {}", curl_multi_strerror(multi_code))));
  }
  return exchange->finish(result);
}

}  // namespace kestro::api::http::detail
