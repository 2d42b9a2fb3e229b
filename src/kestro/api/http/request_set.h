// Many requests of the HTTP client in flight together, driven by one thread through one libcurl
// multi handle: for requests that stay open a long time side by side (an activity poll for
// each of hundreds of containers), where a thread per request would wake for every answer,
// every timer and every stray event of its own.
//
// A `RequestSet` is made from the process's `Client` and follows every rule of client.h (URL
// policy, verification, redirects and their headers, time limits, one sending per request).
// Its connections stay with the set: they are neither taken from nor given to the client's
// shared cache, and the set keeps up to `kept_connections` idle ones for its next requests.
// A connection carries one request at a time.
//
// `start` hands a request to the set's thread; its outcome (a response whatever the status, or
// a transport failure, as `Client::send` would answer) is queued with the caller's id, and
// `finished` is notified. With a `gather` time, socket activity is read in batches: once a
// socket wakes the thread it leaves them all alone that long, then reads what has arrived in
// one pass and hands the outcomes over at once, so that answers that arrive together cost a
// wake-up or two of the set's thread and one of its reader, not some of each per answer (every
// step of a transfer waits up to that long more). Destroying the set abandons every open request
// (nothing more is queued) and joins its thread.
//
// Threads: `start` and `take_finished` from any thread; the set's own thread runs every
// transfer. Failure: `create` fails when libcurl or the thread cannot be set up; a request the
// set cannot start comes back as its outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/runtime/notify.h"
#include "core/runtime/thread.h"
#include "kestro/api/http/client.h"

namespace kestro::api::http {

struct RequestSetOptions {
  std::string thread_name = "http-set";
  std::chrono::milliseconds gather{0};
  long kept_connections = 32;
};

class RequestSet {
 public:
  struct Finished {
    std::uint64_t id = 0;
    Result<Response> result;
  };

  // `finished` must outlive the set.
  static Result<std::unique_ptr<RequestSet>> create(const Client& client, RequestSetOptions options,
                                                    runtime::Notify& finished);
  ~RequestSet();
  RequestSet(const RequestSet&) = delete;
  RequestSet& operator=(const RequestSet&) = delete;

  void start(std::uint64_t id, Request request);
  // Several at once, for one wake-up of the set's thread.
  void start_all(std::vector<std::pair<std::uint64_t, Request>> requests);

  // The outcomes handed over since the last call, in the order they finished.
  std::vector<Finished> take_finished();

 private:
  struct Loop;
  explicit RequestSet(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
  runtime::Thread thread_;
};

}  // namespace kestro::api::http
