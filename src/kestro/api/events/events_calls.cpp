/*
 * Builds, sends and reads the three event calls: the search, the activity poll and the
 * acknowledgement. All of them start from the same authorised GET request, turn a 401 into the
 * typed error that asks for a token refresh, and turn any other unsuccessful status into an error
 * carrying that status. The poll is split into a step that builds the request and a step that
 * reads the answer, so the sending between them can be done by someone else; `poll_activity`
 * simply joins the two around a blocking send.
 */
#include "kestro/api/events/events_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/error/causes.h"
#include "core/log/log.h"
#include "kestro/api/body_text.h"
#include "kestro/api/http/form_encoding.h"
#include "kestro/api/http/url.h"
#include "kestro/api/request.h"

namespace kestro::api {
namespace {

constexpr std::string_view kSearchPath = "v1.0/events/search/";
// How much of a search answer the info event shows.
constexpr std::size_t kRawBodyChars = 500;
// The poll's limit beyond the time the service is asked to wait.
constexpr std::uint64_t kPollGraceSeconds = 30;

// `url` must already hold its query. The poll replaces some of the limits set here by
// `client_request`, so its own settings have to come after this call.
http::Request feed_request(const ApiClient& client, std::string url,
                           std::string_view access_token) {
  http::Request request = client_request(client, http::Method::Get, std::move(url));
  request.headers.set("accept", "application/json");
  with_bearer_auth(request, access_token);
  return request;
}

std::string body_text(const http::Response& response) {
  return decode_body_text(response.body, response.headers.get("content-type"));
}

// "Events search failed with status 503 Service Unavailable (url=...)".
Error status_error(std::string_view call, const http::Response& response) {
  // The status travels as a typed cause as well as in the text, so callers can decide on the
  // number without parsing the message.
  return Error::with_cause(fmt::format("{} failed with status {} (url={})", call,
                                       response.status_text(), http::url_for_display(response.url)),
                           HttpStatusCause{response.status});
}

}  // namespace

Error auth_poll_error() {
  return Error::with_cause(std::string(AuthPollError::kText), AuthPollError{});
}

// Looks for the type rather than the text, so the check still holds when context has changed the
// message.
bool is_auth_poll_error(const Error& error) { return error.find<AuthPollError>() != nullptr; }

Result<EventsSearchResponse> search_events(const ApiClient& client, std::string_view access_token,
                                           std::string_view user_id, std::string_view created_min,
                                           std::uint32_t limit, std::uint32_t offset,
                                           const runtime::CancellationToken& cancel) {
  // Kept apart from the address with the query: the 401 warning below logs this one, without the
  // user id and paging values.
  const std::string url = client.url_for(kSearchPath);
  http::Request request =
      feed_request(client,
                   http::with_query(url, {{"user_id", std::string(user_id)},
                                          {"created-min", std::string(created_min)},
                                          {"limit", std::to_string(limit)},
                                          {"offset", std::to_string(offset)}}),
                   access_token);
  KESTRO_ASSIGN_OR_RETURN(const http::Response response, client.http().send(request, cancel));
  // Tested before the general status check; otherwise a 401 would become a plain status error and
  // `is_auth_poll_error` would not recognise it.
  if (response.status == 401) {
    KESTRO_LOG_WARN(kEventsTarget, "Events search received 401 Unauthorized",
                    log::field("url", url));
    return fail(auth_poll_error());
  }
  // Decoded before the status check because the error log shows the text as well. The `size` field
  // there counts the bytes of this decoded text, not of the shortened part that is logged.
  const std::string body = body_text(response);
  if (!response.is_success()) {
    KESTRO_LOG_WARN(
        kEventsTarget, "Events search error response", log::field("status", response.status),
        log::field("body", first_chars(body, kLoggedBodyChars)), log::field("size", body.size()));
    return fail(status_error("Events search", response));
  }
  KESTRO_LOG_INFO(kEventsTarget, "Events search raw response",
                  log::field("body", first_chars(body, kRawBodyChars)));
  Result<EventsSearchResponse> parsed = json::read_text<EventsSearchResponse>(body);
  if (!parsed) {
    KESTRO_LOG_ERROR(kEventsTarget, "Failed to parse events search response",
                     log::field("error", parsed.error()),
                     log::field("body", first_chars(body, kLoggedBodyChars)),
                     log::field("size", body.size()));
    // The parse error goes back unchanged; past this point `parsed` holds a value and may be
    // dereferenced.
    return parsed;
  }
  KESTRO_LOG_DEBUG(kEventsTarget, "Events search response",
                   log::field("count", parsed->events.size()));
  return parsed;
}

// Sends nothing. The result holds the request and the address without its query, which
// `read_activity_poll_answer` needs for its log line, so the two must stay together until the
// answer is read.
Result<ActivityPollRequest> activity_poll_request(const ApiClient& client,
                                                  std::string_view access_token,
                                                  std::string_view container_id, std::uint64_t wait,
                                                  std::string_view fields,
                                                  std::optional<std::string_view> lastactivity) {
  // An id that cannot be made a path segment ends the call here, before any request exists.
  KESTRO_ASSIGN_OR_RETURN(const std::string container, path_segment(container_id));
  ActivityPollRequest poll;
  poll.url = client.url_for(fmt::format("v1.0/activity/poll/{}/", container));
  http::FormFields query = {{"wait", std::to_string(wait)}, {"fields", std::string(fields)}};
  // Left out entirely when there is no earlier value, rather than sent empty; afterwards the
  // caller passes the `lastactivity` of the previous answer.
  if (lastactivity) query.emplace_back("lastactivity", std::string(*lastactivity));
  http::Request& request = poll.request;
  request = feed_request(client, http::with_query(poll.url, query), access_token);
  // The whole exchange is limited instead of the idle time: the service is silent while it
  // holds the poll. The sum saturates rather than wrap for an absurd `wait`.
  constexpr std::uint64_t kMaxSeconds =
      std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000 - kPollGraceSeconds;
  // A `wait` of 60 gives 90 s. From `kMaxSeconds` upwards the sum stays at the largest number of
  // whole seconds that still fits in milliseconds. The clamp comes before the addition, as the
  // addition itself could wrap.
  const std::uint64_t limit = std::min(wait, kMaxSeconds) + kPollGraceSeconds;
  // Takes the place of the client's general limit: with the default of 3 minutes, a poll asked to
  // wait 300 s would be cut off while the service was still holding it.
  request.timeout = std::chrono::seconds(static_cast<std::int64_t>(limit));
  // libcurl keeps the connection's timer armed on a reused connection and wakes the thread
  // when it passes: with the client's 30 s, every held poll woke its thread once for nothing
  // (500 polls, 8 times a second). The exchange's own limit bounds the connection too.
  request.connect_timeout = *request.timeout;
  // With the 120 s stall limit left on, a longer silent wait would end as a stalled transfer.
  request.stall_timeout.reset();
  request.connection_of_thread = true;  // a poll repeats all day on its own connection
  return poll;
}

// Takes the send's result as it is, so a transport failure or a cancelled send passes straight
// through and the sender need not check it first. `poll` must be the request this answer belongs
// to, since its address is logged.
Result<ActivityPollResponse> read_activity_poll_answer(const ActivityPollRequest& poll,
                                                       Result<http::Response> answer) {
  KESTRO_ASSIGN_OR_RETURN(const http::Response response, std::move(answer));
  if (response.status == 401) {
    KESTRO_LOG_WARN(kActivityPollTarget, "Activity poll received 401 Unauthorized",
                    log::field("url", poll.url));
    return fail(auth_poll_error());
  }
  // The body of an unsuccessful answer is neither decoded nor logged here, unlike in the search;
  // the error carries only the status and the address.
  if (!response.is_success()) return fail(status_error("Activity poll", response));
  const std::string body = body_text(response);
  Result<ActivityPollResponse> parsed = json::read_text<ActivityPollResponse>(body);
  if (!parsed) {
    KESTRO_LOG_ERROR(kActivityPollTarget, "Failed to parse activity poll response",
                     log::field("error", parsed.error()),
                     log::field("body", first_chars(body, kLoggedBodyChars)),
                     log::field("size", body.size()));
  }
  // Serves both cases: the parsed answer, or the parse error just logged.
  return parsed;
}

Result<ActivityPollResponse> poll_activity(const ApiClient& client, std::string_view access_token,
                                           std::string_view container_id, std::uint64_t wait,
                                           std::string_view fields,
                                           std::optional<std::string_view> lastactivity,
                                           const runtime::CancellationToken& cancel) {
  KESTRO_ASSIGN_OR_RETURN(
      const ActivityPollRequest poll,
      activity_poll_request(client, access_token, container_id, wait, fields, lastactivity));
  // Blocks for as long as the service holds the poll, up to `wait` plus the grace time, unless
  // `cancel` ends it sooner.
  return read_activity_poll_answer(poll, client.http().send(poll.request, cancel));
}

Status acknowledge_event(const ApiClient& client, std::string_view access_token,
                         std::string_view event_id, const runtime::CancellationToken& cancel) {
  // The id goes through the same path-segment step as the poll's container id, and a refused one
  // returns before anything is sent.
  KESTRO_ASSIGN_OR_RETURN(const std::string event, path_segment(event_id));
  const std::string url = client.url_for(fmt::format("v1.0/event/{}/ack/", event));
  http::Request request = feed_request(client, url, access_token);
  KESTRO_ASSIGN_OR_RETURN(const http::Response response, client.http().send(request, cancel));
  if (response.status == 401) {
    KESTRO_LOG_WARN(kEventsTarget, "Event acknowledge received 401 Unauthorized",
                    log::field("url", url));
    return fail(auth_poll_error());
  }
  if (!response.is_success()) return fail(status_error("Event acknowledge", response));
  // The answer's body is not read: any success status counts as acknowledged.
  return ok();
}

}  // namespace kestro::api
