// A real HTTP server on 127.0.0.1 for tests: routes, a request recorder, scripted answers and
// faults.
//
// The server binds a free port when constructed and serves on its own threads until `stop()`
// or destruction; `base_url()` is "http://127.0.0.1:<port>/" ("https://..." for a server
// given a `TestCertificate`). Every request is recorded when
// it arrives (before any delay or hang), so a test can wait for the N-th request while it is
// still being held. For each request the server uses, in this order: the first scripted answer
// of a matching route that still applies, the matching route handler, or a 404.
//
// Route patterns are paths whose segments are literal or a "{name}" placeholder for one whole
// non-empty segment, matched against the path as sent ("/v1.0/activity/poll/{container_id}/");
// captures are percent-decoded into `RecordedRequest::params`. A leading "/" is added when missing.
// Method "*" matches every method; GET routes also answer HEAD.
//
// Faults: a delay, closing the connection without an answer, holding a request until
// `release_hangs()`, an answer sent slowly (whose client may go away before its end). Redirects to
// a second server: `FakeResponse::redirect(other.url(...))`. `set_answer_delay` holds every answer
// for a while, as a service far away would.
//
// Thread safety: every member may be called from any thread while the server runs; handlers
// run on the server's threads, several at a time. Construction throws std::runtime_error when
// no port can be bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_kestro/recorded_request.h"
#include "support/fake_kestro/test_certificate.h"

namespace kestro::testing {

using RouteHandler = std::function<FakeResponse(const RecordedRequest& request)>;

class FakeServer {
 public:
  FakeServer();
  // Serves up to `threads` requests at a time (32 by default): a test that holds many long
  // polls open at once needs one thread for each.
  explicit FakeServer(std::size_t threads);
  // Serves https with this identity instead of plain http.
  explicit FakeServer(const TestCertificate& identity);
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" (or "https://..." when serving TLS)
  std::string base_url() const;
  // base_url() followed by `path` (a leading "/" of `path` is not doubled).
  std::string url(std::string_view path) const;

  // Registers (or replaces) the handler of a route.
  void on(std::string method, std::string pattern, RouteHandler handler);
  // Queues a scripted answer or fault for a route.
  void script(std::string method, std::string pattern, ScriptedAnswer answer);
  // Every request from now on is answered `delay` after it arrived (on top of any scripted
  // delay): the round trip of a service behind a real link, added on the server's side.
  void set_answer_delay(std::chrono::microseconds delay);

  // Recorded requests, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived and returns the `count`-th; nothing
  // when the time passes first.
  std::optional<RecordedRequest> wait_for_request(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  // The most requests the server was answering at once since it started (from their arrival
  // to the end of their answer's handling).
  std::size_t most_in_flight() const;

  // Requests held by a hang right now, and a wait for that number to reach `count`.
  std::size_t held_count() const;
  bool wait_for_held(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every held request go on with its answer.
  void release_hangs();

  // Answers sent slowly whose client went away (closed the connection) before their end, and
  // a wait for that number to reach `count`.
  std::size_t abandoned_answers() const;
  bool wait_for_abandoned(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // For handlers that hold a request themselves (a long poll): waits `duration`, or less when
  // the server stops meanwhile; false when it is stopping, so the handler answers at once and
  // the server's end does not wait out the hold.
  bool pause_unless_stopping(std::chrono::milliseconds duration) const;

  // Stops serving: releases held requests, closes open connections, joins the threads.
  void stop();

 private:
  struct Route;
  struct Impl;

  void start();

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kestro::testing
