/*
 * Runs a real HTTP or HTTPS server on loopback that records each request and answers it from a
 * script, a registered route or a 404. The cpp-httplib callbacks set up in start() pass requests
 * to Impl::serve, which picks script and handler under one mutex, records the request, then
 * applies delays, holds and faults before the answer is built. Tests watch the same state from
 * other threads through counters and waits on a condition variable. Bodies are mostly sent by
 * providers that run after serve has returned, so they own their data. stop() wakes the waiting
 * requests and joins the server thread.
 */
#include "support/fake_kestro/fake_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/fake_kestro/cut_answer.h"
#include "support/fake_kestro/streamed_body_sending.h"

namespace kestro::testing {

namespace {

// A delayed or held request keeps its worker thread busy, so this also limits how many can be held
// at once.
constexpr std::size_t kDefaultServerThreads = 32;

// Shuts down (without closing: the server still owns the descriptors) the accepted sockets of
// our listening port, or the one of a single client port. cpp-httplib gives handlers no
// access to their connection, so the sockets are found by their addresses; other sockets of
// the process are left alone.
void shutdown_connections(int local_port, std::optional<int> remote_port) {
  // If the directory cannot be opened, the error code makes the loop run zero times instead of
  // throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Descriptors that are not sockets, or were closed since the listing, fail getsockname and are
    // skipped. A client in the same process has our port as its peer and not as its local port, so
    // its end is skipped too.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port ||
        ntohl(local.sin_addr.s_addr) != INADDR_LOOPBACK) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof(peer);
    // The listening socket has no peer and is skipped here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // Without a remote port every accepted connection passes; with one, only that client's does.
    if (remote_port && ntohs(peer.sin_port) != *remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

// cpp-httplib listens with a backlog of 5; a burst of parallel connects would overflow it and
// wait for the client's SYN retransmit (a second). Listening again raises the backlog.
void raise_listen_backlog(int local_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    int listening = 0;
    socklen_t flag_length = sizeof(listening);
    // Accepted connections share the local port with the listening socket, so SO_ACCEPTCONN is
    // needed to tell them apart.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == local_port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening) {
      ::listen(fd, SOMAXCONN);
    }
  }
}

// Compresses the whole input in one call; the "true" marks it as the last piece, so the stream is
// finished and can be decoded by itself.
std::string gzip(const std::string& data) {
  httplib::detail::gzip_compressor compressor;
  std::string out;
  bool done = compressor.compress(data.data(), data.size(), true, [&](const char* chunk, size_t n) {
    out.append(chunk, n);
    return true;
  });
  if (!done) throw std::runtime_error("gzip compression failed");
  return out;
}

}  // namespace

// A method and path pattern, cut into segments once so that each request only needs a comparison
// segment by segment.
struct FakeServer::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;  // literal segments, or "{name}" placeholders

  // Adds a missing leading slash, so "connect" and "/connect" are the same pattern and on() sees
  // them as equal.
  Route(std::string m, std::string p) : method(std::move(m)), pattern(std::move(p)) {
    if (pattern.empty() || pattern.front() != '/') pattern.insert(pattern.begin(), '/');
    segments = split(pattern);
  }

  // Keeps empty segments: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "". A trailing slash
  // therefore makes a different path.
  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      auto slash = path.find('/', start);
      out.emplace_back(
          path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  }

  static bool is_placeholder(const std::string& segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
  }

  // Returns the placeholder values, or nothing if the route does not fit; an empty map is still a
  // match. The raw path is split before decoding, so "%2F" inside a segment does not cut it in
  // two. Literal segments are compared undecoded.
  std::optional<std::map<std::string, std::string>> match(std::string_view request_method,
                                                          const std::string& raw_path) const {
    bool method_matches =
        method == "*" || method == request_method || (method == "GET" && request_method == "HEAD");
    if (!method_matches) return std::nullopt;
    std::vector<std::string> parts = split(raw_path);
    if (parts.size() != segments.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (is_placeholder(segments[i])) {
        // A placeholder needs at least one character: "/orgs/{id}" does not match "/orgs/".
        if (parts[i].empty()) return std::nullopt;
        params[segments[i].substr(1, segments[i].size() - 2)] = decode_path(parts[i]);
      } else if (segments[i] != parts[i]) {
        return std::nullopt;
      }
    }
    return params;
  }
};

// The state shared by the worker threads, the tests and the body providers. It lives on the heap
// at a fixed address, which the callbacks rely on when they capture a plain pointer to it.
struct FakeServer::Impl {
  struct Handler {
    Route route;
    RouteHandler handler;
  };
  struct Scripted {
    Route route;
    ScriptedAnswer answer;
  };

  // Must stay declared before the reference, which is initialised from it.
  std::unique_ptr<httplib::Server> owned_server;
  httplib::Server& server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  // Read once by start(), so a constructor has to set it before that call.
  std::size_t threads = kDefaultServerThreads;

  explicit Impl(std::unique_ptr<httplib::Server> s, bool with_tls)
      : owned_server(std::move(s)), server(*owned_server), tls(with_tls) {}

  // Guards the members declared below it. It is not recursive, so code running under it must not
  // call the public methods that lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Notified only when the server stops: the delays wait on it, so that the arrival of every
  // other request does not wake each delayed one.
  mutable std::condition_variable stop_requested;
  std::chrono::microseconds answer_delay{0};
  // Counts requests inside serve. A body sent by a provider goes out after serve returns and is no
  // longer counted.
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  std::vector<RecordedRequest> requests;
  std::size_t next_index = 0;
  std::vector<Handler> handlers;
  std::vector<Scripted> scripts;
  std::size_t held = 0;
  std::size_t abandoned = 0;
  // A counter and not a flag: each request compares it with the value at its arrival, so nothing
  // has to be reset for later holds.
  std::uint64_t releases = 0;
  bool stopping = false;
  bool stopped = false;

  void serve(const httplib::Request& req, httplib::Response& res, std::string body,
             std::vector<RecordedPart> parts);
  void respond(const FakeResponse& answer, httplib::Response& res);
  // The answer's body `bytes` at a time, one piece every `every`.
  void respond_slowly(const FakeResponse& answer, httplib::Response& res, std::size_t bytes,
                      std::chrono::milliseconds every);
  // Waits for `duration` or until the server stops; returns false when it stops.
  bool wait(std::chrono::microseconds duration);
};

// The predicate is tested before sleeping, so a wait begun after the stop returns false at once.
bool FakeServer::Impl::wait(std::chrono::microseconds duration) {
  std::unique_lock lock(mutex);
  return !stop_requested.wait_for(lock, duration, [&] { return stopping; });
}

// The body goes out as it is: cpp-httplib would otherwise compress every answer the client
// accepts compressed (brotli at its slowest setting), which on loopback only costs time. A
// body of known length handed over through a provider is never compressed by it.
void set_body(httplib::Response& res, std::string body, const std::string& content_type) {
  if (body.empty()) {
    res.set_content(std::move(body), content_type);
    return;
  }
  // The provider runs after this function has returned, possibly several times, so it shares
  // ownership of the bytes.
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(shared->size(), content_type,
                           [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

void FakeServer::Impl::respond(const FakeResponse& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.streamed) {
    // Pauses between pieces go through wait(), so a stop cuts them short.
    set_streamed_body(res, *answer.streamed, answer.content_type,
                      [this](std::chrono::milliseconds pause) { return wait(pause); });
    return;
  }
  if (answer.gzip) {
    // The length announced is that of the compressed bytes, as set_body gets the body already
    // compressed.
    res.set_header("Content-Encoding", "gzip");
    set_body(res, gzip(answer.body), answer.content_type);
  } else {
    set_body(res, answer.body, answer.content_type);
  }
}

void FakeServer::Impl::respond_slowly(const FakeResponse& answer, httplib::Response& res,
                                      std::size_t bytes, std::chrono::milliseconds every) {
  // An empty body has nothing to spread out and a gzip one is not slowed; both go out as usual.
  if (answer.body.empty() || answer.gzip) {
    respond(answer, res);
    return;
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  auto shared = std::make_shared<const std::string>(answer.body);
  res.set_content_provider(
      shared->size(), answer.content_type,
      [this, shared, bytes, every](size_t offset, size_t length, httplib::DataSink& sink) {
        // The first piece goes out without a pause. With a body of 10 bytes and pieces of 4, the
        // offsets are 0, 4 and 8, the last piece has 2 bytes, and there are two pauses.
        if (offset > 0 && !wait(every)) return false;  // the server stops
        // A failed write means the client has gone; it is counted for wait_for_abandoned. A stop
        // of the server, handled above, is not counted.
        if (sink.write(shared->data() + offset, std::min(length, bytes))) return true;
        {
          std::lock_guard lock(mutex);
          ++abandoned;
        }
        changed.notify_all();
        return false;
      });
}

void FakeServer::Impl::serve(const httplib::Request& req, httplib::Response& res, std::string body,
                             std::vector<RecordedPart> parts) {
  // The routes answer a "Range" header themselves (a content read serves exactly the bytes it
  // was asked for, or a scripted fault); cpp-httplib would otherwise cut every answer to the
  // requested range once more. The request object is httplib's own, not a constant.
  const_cast<httplib::Request&>(req).ranges.clear();
  RecordedRequest recorded;
  recorded.method = req.method;
  const std::string& target = req.target;
  auto question = target.find('?');
  // Without a question mark the position is npos and the whole target is the path.
  recorded.raw_path = target.substr(0, question);
  recorded.raw_query = question == std::string::npos ? std::string() : target.substr(question + 1);
  recorded.path = req.path;
  recorded.query = decode_form(recorded.raw_query);
  for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);
  auto content_type = recorded.header("content-type").value_or("");
  // Compares only the start, so a charset parameter after the type is accepted. The form has to be
  // decoded before the body is moved away below.
  if (content_type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    recorded.form = decode_form(body);
  }
  recorded.body = std::move(body);
  recorded.parts = std::move(parts);
  recorded.remote_port = req.remote_port;

  std::optional<ScriptedAnswer> scripted;
  RouteHandler handler;
  // A release that comes once the request is recorded (and so visible to the test) frees it,
  // even when it comes before the request starts to wait.
  std::uint64_t releases_at_arrival = 0;
  std::chrono::microseconds delay{0};
  {
    // Choosing a script, using it up and recording the request happen under one lock, so two
    // parallel requests cannot both take a script's last use.
    std::lock_guard lock(mutex);
    releases_at_arrival = releases;
    delay = answer_delay;
    for (auto& entry : scripts) {
      // Zero means used up; a negative count is never lowered and so never runs out.
      if (entry.answer.times == 0) continue;
      if (auto params = entry.route.match(recorded.method, recorded.raw_path)) {
        // Called with the mutex held and before the path parameters and index are set, so it must
        // not call back into the server or rely on those fields. A refusal lets later scripts try.
        if (entry.answer.accepts && !entry.answer.accepts(recorded)) continue;
        scripted = entry.answer;
        if (entry.answer.times > 0) --entry.answer.times;
        recorded.params = std::move(*params);
        break;
      }
    }
    // With then_route the script only adds its faults and the handler still runs; the route's
    // parameters then replace the script's.
    if (!scripted || scripted->then_route) {
      for (const auto& entry : handlers) {
        if (auto params = entry.route.match(recorded.method, recorded.raw_path)) {
          handler = entry.handler;
          recorded.params = std::move(*params);
          break;
        }
      }
    }
    // The index keeps counting across clear_requests(), so it is not a position in the list.
    recorded.index = next_index++;
    requests.push_back(recorded);
    most_in_flight = std::max(most_in_flight, ++in_flight);
  }
  changed.notify_all();
  // Lowers the count on every way out of serve, including the early returns and exceptions.
  struct Answered {
    Impl& impl;
    ~Answered() {
      std::lock_guard lock(impl.mutex);
      --impl.in_flight;
    }
  } answered{*this};

  if (delay.count() > 0 && !wait(delay)) return;
  if (scripted) {
    if (scripted->delay.count() > 0 && !wait(scripted->delay)) return;
    // The hold ends once the counter differs from its value at arrival: arriving at 3, the request
    // goes on when a release makes it 4, or at once if that happened during the delay. Afterwards
    // the remaining script steps still apply.
    if (scripted->hang) {
      std::unique_lock lock(mutex);
      ++held;
      changed.notify_all();
      changed.wait(lock, [&] { return stopping || releases != releases_at_arrival; });
      --held;
      changed.notify_all();
    }
    if (scripted->close_connection) {
      if (scripted->then_route && handler) {
        try {
          (void)handler(recorded);  // carried out; the answer is lost with the connection
        } catch (const std::exception&) {
          // Deliberately ignored: a failing handler changed nothing, and nothing is answered.
        }
      }
      // The client's port singles out this one connection; other clients stay connected.
      shutdown_connections(port, req.remote_port);
      return;
    }
    // The script's own response is also the fallback when then_route is set but no route matches.
    if (!scripted->then_route || !handler) {
      if (scripted->cut_body) {
        respond_cut_in_half(scripted->response, res);
      } else {
        respond(scripted->response, res);
      }
      return;
    }
  }
  // Handlers run without the mutex, so they may call the server's locking methods, and several can
  // run in parallel.
  if (handler) {
    try {
      if (scripted && scripted->cut_body) {
        respond_cut_in_half(handler(recorded), res);
        return;
      }
      if (scripted && scripted->slow_bytes > 0)
        respond_slowly(handler(recorded), res, scripted->slow_bytes, scripted->slow_every);
      else
        respond(handler(recorded), res);
    } catch (const std::exception& e) {
      respond(FakeResponse::text(std::string("fake route handler failed: ") + e.what(), 500), res);
    }
    return;
  }
  respond(FakeResponse::text("no fake route for " + recorded.method + " " + recorded.raw_path, 404),
          res);
}

FakeServer::FakeServer()
    : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>(), false)) {
  start();
}

FakeServer::FakeServer(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>(), false)) {
  // Zero would leave no worker to serve anything, so it becomes one.
  impl_->threads = threads == 0 ? 1 : threads;
  start();
}

FakeServer::FakeServer(const TestCertificate& identity)
    : impl_(std::make_unique<Impl>(std::make_unique<httplib::SSLServer>(
                                       identity.cert_file().c_str(), identity.key_file().c_str()),
                                   true)) {
  // Checked before start(), so a bad certificate or key is reported as such and not as a failed
  // bind.
  if (!impl_->server.is_valid()) throw std::runtime_error("fake server: bad TLS identity");
  start();
}

void FakeServer::start() {
  // A client may close a connection while an answer is written; that must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  Impl* impl = impl_.get();
  // cpp-httplib calls this when its loop begins and takes ownership of the pool.
  impl->server.new_task_queue = [threads = impl->threads] {
    return new httplib::ThreadPool(threads);
  };
  // For methods whose body cpp-httplib has already read; HEAD requests come this way too, through
  // the Get registration.
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res, req.body, {});
  };
  auto with_reader = [impl](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    std::vector<RecordedPart> parts;
    // Multipart data is recorded as parts and leaves the body string empty; any other content is
    // gathered in the string.
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& header) {
            parts.push_back(RecordedPart{header.name, header.filename, header.content_type, ""});
            return true;
          },
          [&](const char* data, size_t length) {
            // The data callback does not name its part: the bytes belong to the one whose header
            // came last.
            if (!parts.empty()) parts.back().data.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, size_t length) {
        body.append(data, length);
        return true;
      });
    }
    impl->serve(req, res, std::move(body), std::move(parts));
  };
  const std::string any = ".*";
  impl->server.Get(any, plain);
  impl->server.Options(any, plain);
  impl->server.Post(any, with_reader);
  impl->server.Put(any, with_reader);
  impl->server.Patch(any, with_reader);
  impl->server.Delete(any, with_reader);
  impl->server.set_keep_alive_max_count(1000);
  // Without it a small answer can wait for the client's delayed acknowledgement.
  impl->server.set_tcp_nodelay(true);

  // The system picks a free port, so servers can run side by side; it is known before the loop
  // starts, and base_url() needs it.
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind a port on 127.0.0.1");
  impl->port = port_;
  raise_listen_backlog(port_);
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only works once the server loop runs; wait for it.
  for (int i = 0; i < 5000 && !impl->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->server.is_running()) {
    // Destroying a thread that is still joinable would end the process.
    impl->thread.detach();
    throw std::runtime_error("fake server: the server loop did not start");
  }
}

FakeServer::~FakeServer() { stop(); }

std::string FakeServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

// Drops one leading slash because base_url() already ends in one: "a" and "/a" give the same
// address.
std::string FakeServer::url(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base_url() + std::string(path);
}

// Registering the same method and pattern again replaces the handler in its place. Patterns are
// compared as text, so "/x/{a}" and "/x/{b}" are two routes, and the one registered first wins.
void FakeServer::on(std::string method, std::string pattern, RouteHandler handler) {
  Route route(std::move(method), std::move(pattern));
  std::lock_guard lock(impl_->mutex);
  for (auto& entry : impl_->handlers) {
    if (entry.route.method == route.method && entry.route.pattern == route.pattern) {
      entry.handler = std::move(handler);
      return;
    }
  }
  impl_->handlers.push_back(Impl::Handler{std::move(route), std::move(handler)});
}

// Scripts are tried in the order added, so an unlimited one hides later ones for the same requests
// unless its accepts condition refuses them.
void FakeServer::script(std::string method, std::string pattern, ScriptedAnswer answer) {
  Route route(std::move(method), std::move(pattern));
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(Impl::Scripted{std::move(route), std::move(answer)});
}

// Applies to requests that arrive from now on; those already waiting keep the delay they took at
// arrival.
void FakeServer::set_answer_delay(std::chrono::microseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_delay = delay;
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Counts from one, over the requests since the last clear: a count of 3 returns the third, even if
// more have arrived. Zero or a timeout gives nothing.
std::optional<RecordedRequest> FakeServer::wait_for_request(
    std::size_t count, std::chrono::milliseconds timeout) const {
  if (count == 0) return std::nullopt;
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; })) {
    return std::nullopt;
  }
  return impl_->requests[count - 1];
}

// Empties the list only; the next index and the highest number in flight carry on.
void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t FakeServer::most_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most_in_flight;
}

std::size_t FakeServer::held_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held;
}

bool FakeServer::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->held >= count; });
}

// Frees the requests recorded so far. One that arrives later takes the new count as its own and
// waits for the next release.
void FakeServer::release_hangs() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
  }
  impl_->changed.notify_all();
}

std::size_t FakeServer::abandoned_answers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->abandoned;
}

bool FakeServer::wait_for_abandoned(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->abandoned >= count; });
}

// Lets a handler pause without delaying stop(); false means the server is stopping.
bool FakeServer::pause_unless_stopping(std::chrono::milliseconds duration) const {
  return impl_->wait(duration);
}

// Must not be called from a handler: the join at the end waits for the workers, and so for that
// handler.
void FakeServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Makes a second call harmless, as when a derived destructor stops the server before the base
    // one does.
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  // The waiting requests are woken before the join, which would otherwise last until their delays
  // ended, or for ever with a held one.
  impl_->changed.notify_all();
  impl_->stop_requested.notify_all();
  impl_->server.stop();
  // Idle keep-alive connections would hold the worker threads for seconds; end them.
  shutdown_connections(port_, std::nullopt);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kestro::testing
