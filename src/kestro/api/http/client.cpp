/*
 * Carries one request through as many exchanges as it needs, over connections, DNS answers and TLS
 * sessions that copies of a client have in common. create() builds the shared block behind these
 * copies, and a client exists only once that has succeeded. The send() overloads differ just in
 * the token and sink they hand to send_impl(). There a RequestCourse prepares each exchange,
 * run_exchange() performs it, and the course judges the outcome: a final response, an error, or
 * another round.
 */
#include "kestro/api/http/client.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/log/log.h"
#include "kestro/api/http/curl_handles.h"
#include "kestro/api/http/request_course.h"
#include "kestro/api/http/transfer.h"
#include "kestro/api/http/transport_error.h"
#include "kestro/api/http/url_handle.h"

namespace kestro::api::http {

// Held through a shared_ptr, so the share handle lasts until the last owner is gone. libcurl
// reaches the mutexes through a raw pointer, so they must outlive the handle; they do, because the
// destructor body runs before the members are destroyed.
struct Client::Shared {
  ClientOptions options;
  std::optional<std::string> ca_bundle;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

// The kind of data is the index of its mutex, so work on DNS answers does not wait for TLS
// sessions. The access mode is ignored: readers lock exclusively too.
void lock_shared_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].lock();
}

void unlock_shared_data(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

Result<Client> Client::create(ClientOptions options) {
  if (!detail::ensure_curl_initialized()) return fail("cannot initialise libcurl");
  if (options.max_redirects < 0) return fail("max_redirects must not be negative");
  auto shared = std::make_shared<Shared>();
  // Must be read before options is moved from in the next statement.
  if (options.ca_bundle) shared->ca_bundle = options.ca_bundle->string();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("cannot create the HTTP connection cache");
  CURLSH* share = shared->share;
  // The user pointer stays valid when the client is copied or moved, since the mutexes sit in the
  // heap block. The first option that fails ends the chain, and returning then destroys the block
  // and its handle.
  bool configured =
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_shared_data) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_shared_data) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_USERDATA, &shared->locks) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!configured) return fail("cannot configure the HTTP connection cache");
  return Client(std::move(shared));
}

const ClientOptions& Client::options() const { return shared_->options; }

const std::optional<std::string>& Client::ca_bundle() const { return shared_->ca_bundle; }

Result<Response> Client::send(const Request& request) const {
  return send_impl(request, runtime::CancellationToken(), nullptr);
}

Result<Response> Client::send(const Request& request,
                              const runtime::CancellationToken& cancel) const {
  return send_impl(request, cancel, nullptr);
}

Result<Response> Client::send(const Request& request, const runtime::CancellationToken& cancel,
                              const BodySink& sink) const {
  // An empty sink counts as none; calling an empty std::function would throw.
  return send_impl(request, cancel, sink ? &sink : nullptr);
}

Result<Response> Client::send_impl(const Request& request, const runtime::CancellationToken& cancel,
                                   const BodySink* sink) const {
  // The course gets pointers into the shared block, which this client keeps alive during the call.
  // A null share keeps the request out of the common cache.
  detail::RequestCourse course(
      request, detail::CourseSettings{&shared_->options, &shared_->ca_bundle,
                                      request.connection_of_thread ? nullptr : shared_->share});
  KESTRO_TRY(course.begin());
  for (;;) {
    KESTRO_ASSIGN_OR_RETURN(const detail::ExchangeOptions exchange, course.next_exchange());
    // The exchange's result goes to take() even when it failed, so the course decides what is
    // reported. An empty optional means another round: a followed 302 that leads to a 200 takes
    // two.
    KESTRO_ASSIGN_OR_RETURN(
        std::optional<Response> response,
        course.take(detail::run_exchange(course.method(), course.url(), course.headers(),
                                         course.body(), exchange, cancel, sink)));
    if (response) return std::move(*response);
  }
}

}  // namespace kestro::api::http
